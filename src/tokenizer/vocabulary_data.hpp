// The cl100k_base vocabulary as compiled into the library: its published text
// form (one "base64 rank" line per token, in rank order) and that text's SHA-256.
#pragma once

#include <string_view>

namespace kernel::tokenizer {

std::string_view cl100k_vocabulary_text() noexcept;
std::string_view cl100k_vocabulary_sha256() noexcept;  // 64 lowercase hex digits

}  // namespace kernel::tokenizer
