// Any bytes as a text to cut and count: the pre-tokenizer's byte-kind scan and its block
// scan cut where the character scan does, the counter's count (with piece caches of
// several sizes) equals the plain count and the length of the encoding, and truncation
// keeps a prefix of the text.
#include <bit>
#include <string_view>

#include "support.hpp"
#include "tokenizer/bpe.hpp"
#include "tokenizer/piece_scan.hpp"
#include "tokenizer/pretokenize.hpp"
#include "tokenizer/token_counter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel::tokenizer;
  using kernel::fuzz::contract_broken;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& tokenizer = BpeTokenizer::cl100k_base().value();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = piece_end(text, pos);
    if (end <= pos || end > text.size() || end != detail::plain_piece_end(text, pos))
      contract_broken("the byte-kind scan cuts apart from the character scan", text.substr(pos));
    if (pos + 64 <= text.size()) {  // the block scan's starts are the next cuts, in order
      const std::uint64_t starts = detail::block_starts(data + pos);
      std::size_t cut = pos;
      for (std::uint64_t rest = starts & (starts - 1); rest != 0; rest &= rest - 1) {
        cut = detail::plain_piece_end(text, cut);
        if (pos + static_cast<std::size_t>(std::countr_zero(rest)) != cut)
          contract_broken("the block scan starts a piece where the character scan does not", text.substr(pos));
      }
    }
    pos = end;
  }
  const std::size_t plain = tokenizer->count_ordinary(text);
  if (tokenizer->encode_ordinary(text).size() != plain) contract_broken("the count is not the encoding's length");
  for (unsigned bits : {1u, 5u, 14u}) {
    if (detail::count_tokens_cached(*tokenizer, text, bits) != plain)
      contract_broken("the count with a piece cache differs from the plain count");
  }
  const BpeTokenCounter counter(tokenizer);
  if (counter.count_tokens(text) != plain) contract_broken("the counter's count differs from the plain count");
  for (std::uint32_t max : {0u, 1u, 7u, 100u}) {
    const std::string_view cut = counter.truncate(text, max);
    if (cut.data() != text.data() || cut.size() > text.size()) contract_broken("truncation is no prefix of the text");
  }
  return 0;
}
