#include "txn/shape_scan.hpp"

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

base::Result<void, wire::KernelError> scan_input_shape(std::string_view text, const InputShapeBounds& b) {
  // One small entry per open container; the depth bound caps the stack.
  std::vector<OpenContainer> open;
  open.reserve(b.max_json_depth < 64 ? b.max_json_depth + 1 : 65);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      if (!open.empty()) open.back().seen_value = true;
      // Skip the string: a backslash escapes exactly the next byte.
      while (p < end) {
        const char s = *p++;
        if (s == '\\') {
          if (p < end) ++p;
        } else if (s == '"') {
          break;
        }
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (!open.empty()) open.back().seen_value = true;
        if (open.size() + 1 > b.max_json_depth)
          return base::err(malformed("kernel input nests " + std::to_string(open.size() + 1) +
                                     " levels deep; the absolute bound is " + std::to_string(b.max_json_depth)));
        open.push_back({});
        break;
      case '}':
      case ']': {
        if (open.empty()) return {};
        const OpenContainer top = open.back();
        open.pop_back();
        const std::uint64_t entries = top.seen_value ? top.commas + 1 : 0;
        if (entries > b.max_collection_entries)
          return base::err(malformed("kernel input has a container with " + std::to_string(entries) +
                                     " entries; the absolute bound is " + std::to_string(b.max_collection_entries)));
        break;
      }
      case ',':
        if (!open.empty()) {
          ++open.back().commas;
          open.back().seen_value = true;
        }
        break;
      default:
        if (!is_json_whitespace(c) && !open.empty()) open.back().seen_value = true;
        break;
    }
  }
  return {};
}

}  // namespace kernel::txn
