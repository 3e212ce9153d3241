// Text views of messages: the searchable plain text, word sets and term sets, and the
// Unicode lower-casing they use.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "types/message.hpp"

namespace kernel::context {

std::string message_plain_text(const types::CoreMessage& message);
// Full lower-case mapping, per character, unconditional.
std::string lower_text(std::string_view text);
std::set<std::string> word_set(std::string_view text);
std::set<std::string> term_set(std::string_view text);
// Calls `f` with each term of the text in order, repeats included (the members of
// `term_set` without building it).
void for_each_term(std::string_view text, const std::function<void(std::string_view)>& f);
// Unicode White_Space trimming.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kernel::context
