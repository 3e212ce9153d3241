// The debug-quoted form of a string, used in error texts and reprs.
#pragma once

#include <string>
#include <string_view>

namespace kernel::json {

void debug_quote(std::string_view utf8, std::string& out);
std::string debug_quoted(std::string_view utf8);

}  // namespace kernel::json
