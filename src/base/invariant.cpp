/*
 * Raises every invariant failure as an InvariantFailure carrying the message.
 */
#include "base/invariant.hpp"

namespace kernel::base {

void invariant_failed(std::string_view what) { throw InvariantFailure(std::string(what)); }

}  // namespace kernel::base
