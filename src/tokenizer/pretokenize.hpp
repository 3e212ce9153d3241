// The cl100k_base pre-tokenizer: splits a text into the pieces that byte-pair
// merging then encodes one by one. It is a hand-written scanner with the
// behaviour of the vocabulary's split pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//    ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// under leftmost-first alternation, in one pass and without backtracking.
// Bytes that are not valid UTF-8 count one by one as characters of no class.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kernel::tokenizer {

// The end (byte offset) of the piece that starts at `pos`; pos < text.size().
// Always greater than pos.
std::size_t piece_end(std::string_view text, std::size_t pos) noexcept;

// All pieces of a text, in order (for tests and tools; encoding calls piece_end).
std::vector<std::string_view> split_pieces(std::string_view text);

namespace detail {
// The same cut as piece_end, decoding every character: piece_end takes ASCII by byte
// kind and falls back to this one; tests compare the two.
std::size_t plain_piece_end(std::string_view text, std::size_t pos) noexcept;
}  // namespace detail

}  // namespace kernel::tokenizer
