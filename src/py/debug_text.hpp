// The debug form of strings used by representations. It comes from the JSON room;
// until that header exists, debug_fallback.cpp provides a temporary definition.
#pragma once

#if __has_include("json/debug.hpp")
#include "json/debug.hpp"
#else
#include <string>
#include <string_view>

namespace kernel::json {
void debug_quote(std::string_view text, std::string& out);
std::string debug_quoted(std::string_view text);
}  // namespace kernel::json
#endif
