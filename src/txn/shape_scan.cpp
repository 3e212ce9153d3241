#include "txn/shape_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kernel::txn {
namespace {

wire::KernelError malformed(std::string message) {
  return {wire::KernelErrorCode::MalformedEnvelope, std::move(message)};
}

struct OpenContainer {
  std::uint64_t commas = 0;
  bool seen_value = false;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

base::Result<void, wire::KernelError> check_input_size(std::string_view text, const InputShapeBounds& b) {
  if (text.size() > b.max_input_bytes)
    return base::err(malformed("kernel input is " + std::to_string(text.size()) + " bytes; the absolute bound is " +
                               std::to_string(b.max_input_bytes) + " bytes"));
  return {};
}

namespace {

// The end of the string whose opening quote was just passed: the byte after its closing
// quote, or `end` when it never closes. A quote closes the string unless an odd run of
// backslashes (inside the string) stands before it; quotes are found with memchr, so the
// bytes between them are not looked at one by one.
const char* skip_string(const char* p, const char* const end) {
  const char* const start = p;
  while (p < end) {
    const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return end;
    const char* q = static_cast<const char*>(hit);
    std::size_t backslashes = 0;
    for (const char* b = q; b > start && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    p = q + 1;
  }
  return end;
}

}  // namespace

namespace {

// The depth and width scan; a refusal carries `code` and names the bound as `bound_name`
// ("the absolute bound", "the operation limit").
base::Result<void, wire::KernelError> scan_shape(std::string_view text, const InputShapeBounds& b,
                                                 wire::KernelErrorCode code, std::string_view bound_name,
                                                 InputShape* seen) {
  InputShape shape;
  // One small entry per open container; the depth bound caps the stack. The first 64
  // live on the machine stack, deeper ones (under a larger bound) move to the heap.
  constexpr std::size_t kInline = 64;
  OpenContainer inline_entries[kInline];
  std::vector<OpenContainer> spilled;
  OpenContainer* open = inline_entries;
  std::size_t capacity = kInline;
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        if (depth) open[depth - 1].seen_value = true;
        p = skip_string(p, end);
        break;
      case '{':
      case '[':
        if (depth) open[depth - 1].seen_value = true;
        if (depth + 1 > b.max_json_depth)
          return base::err(wire::KernelError{code, "kernel input nests " + std::to_string(depth + 1) + " levels deep; " +
                                                       std::string(bound_name) + " is " +
                                                       std::to_string(b.max_json_depth)});
        if (depth == capacity) {
          if (spilled.empty()) spilled.assign(inline_entries, inline_entries + depth);
          capacity *= 2;
          spilled.resize(capacity);
          open = spilled.data();
        }
        open[depth++] = OpenContainer{};
        shape.deepest = std::max(shape.deepest, depth);
        break;
      case '}':
      case ']': {
        if (depth == 0) {
          if (seen) *seen = shape;
          return {};
        }
        const OpenContainer top = open[--depth];
        const std::uint64_t entries = top.seen_value ? top.commas + 1 : 0;
        shape.widest = std::max(shape.widest, entries);
        if (entries > b.max_collection_entries)
          return base::err(wire::KernelError{code, "kernel input has a container with " + std::to_string(entries) +
                                                       " entries; " + std::string(bound_name) + " is " +
                                                       std::to_string(b.max_collection_entries)});
        break;
      }
      case ',':
        if (depth) {
          ++open[depth - 1].commas;
          open[depth - 1].seen_value = true;
        }
        break;
      default:
        if (depth && !is_json_whitespace(c)) open[depth - 1].seen_value = true;
        break;
    }
  }
  if (seen) *seen = shape;
  return {};
}

}  // namespace

base::Result<void, wire::KernelError> scan_input_shape(std::string_view text, const InputShapeBounds& b,
                                                       InputShape* seen) {
  return scan_shape(text, b, wire::KernelErrorCode::MalformedEnvelope, "the absolute bound", seen);
}

base::Result<void, wire::KernelError> scan_operation_shape(std::string_view text, const InputShapeBounds& b,
                                                           const InputShape* seen) {
  if (seen && seen->deepest <= b.max_json_depth && seen->widest <= b.max_collection_entries) return {};
  return scan_shape(text, b, wire::KernelErrorCode::ResourceLimitExceeded, "the operation limit", nullptr);
}

}  // namespace kernel::txn
