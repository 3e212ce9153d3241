// A broken internal invariant: the one exception type that may leave a room.
// The binding turns it into the module's panic exception.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kernel::base {

class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void invariant_failed(std::string_view what);

}  // namespace kernel::base

#define KERNEL_ASSERT(cond, what)                                  \
  do {                                                             \
    if (!(cond)) ::kernel::base::invariant_failed(what);           \
  } while (0)
