// The raw-text guards of prepare: the size bound and one linear scan of nesting depth and
// container widths, run before any parsing so a hostile text is refused without a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "wire/errors.hpp"

namespace kernel::txn {

// Bounds of a raw input text: the absolute ones, fixed when a kernel is built, or an
// operation's own.
struct InputShapeBounds {
  std::uint32_t max_input_bytes = 0;
  std::uint32_t max_collection_entries = 0;
  std::uint16_t max_json_depth = 0;
};

// Refuses a text longer than `max_input_bytes` ("kernel input is {} bytes; ...").
base::Result<void, wire::KernelError> check_input_size(std::string_view text, const InputShapeBounds& b);

// What one scan saw: the deepest opening bracket and the most entries a container closed
// with, up to where the scan ended.
struct InputShape {
  std::size_t deepest = 0;
  std::uint64_t widest = 0;
};

// Scans the raw text outside strings: an opening bracket deeper than `max_json_depth`, or a
// container closing with more than `max_collection_entries` entries, is refused
// `malformed_envelope`. A closing bracket with nothing open ends the scan and leaves the
// text to the reader. Bracket kinds are not matched; the reader reports malformed text.
// A text let through leaves its shape in `seen` when given.
base::Result<void, wire::KernelError> scan_input_shape(std::string_view text, const InputShapeBounds& b,
                                                       InputShape* seen = nullptr);
// The same scan against an operation's own, narrower limits: the refusal is
// `resource_limit_exceeded`, its text naming "the operation limit" in place of the
// absolute bound. Given the shape an earlier scan of the same text saw, a text within
// these limits passes without a second scan (the scan refuses exactly the texts whose
// shape exceeds them; one that does is scanned again for its first offending bracket).
base::Result<void, wire::KernelError> scan_operation_shape(std::string_view text, const InputShapeBounds& b,
                                                           const InputShape* seen = nullptr);

}  // namespace kernel::txn
