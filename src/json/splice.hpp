// A log of the bytes a writer copied whole out of a buffer kept elsewhere, so that whoever
// keeps the written text can hold those bytes by reference to their buffer instead of
// copying them again.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kernel::json {

struct Splice {
  std::size_t at = 0;                  // where the bytes begin in the written text
  std::string_view bytes;              // the bytes, inside the buffer `owner` keeps alive
  std::shared_ptr<const void> owner;   // shares the buffer's ownership
};

// Filled, in output order, by the writers that copy a kept buffer whole; runs shorter than
// `min_size` bytes are left out (they are cheaper to keep as written).
struct SpliceLog {
  std::size_t min_size = 0;
  std::vector<Splice> list;
};

}  // namespace kernel::json
