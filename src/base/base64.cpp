/*
 * Encodes bytes as standard base64 and decodes it strictly. Encoding presizes the output already
 * filled with "=", so the padding is in place and only real characters are written. Decoding reads
 * four characters at a time through a 256-entry reverse table. A group fully in the alphabet takes
 * the fast path. Any other group is either a well-formed last padded group or goes to
 * `group_error`, which picks the refusal.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/invariant.hpp"
#include "base/utf8.hpp"

namespace kernel::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xff;

// Byte -> 6-bit value, kBad outside the alphabet ("=" included).
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  // Every byte outside the alphabet, "=" included, maps to 0xff. Its top two bits let the decoder
  // test four lookups with one mask.
  t.fill(kBad);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

Err<std::string> illegal_character(unsigned char c) {
  std::string msg = "illegal base64 character '";
  append_utf8(c, msg);
  msg += '\'';
  return err(std::move(msg));
}

// The refusal for a group that holds a byte outside the alphabet or a "=": padding
// first, then the first byte outside the alphabet.
Err<std::string> group_error(const unsigned char* g, bool last) {
  int pads = 0;
  for (int k = 0; k < 4; ++k) pads += g[k] == '=';
  if (pads > 0) {
    if (!last) return err(std::string("base64 padding may only end the payload"));
    // For "Q=Q=", pads is 2 but g[2] is 'Q', so the padding is malformed.
    const bool well_placed = (pads == 1 && g[3] == '=') || (pads == 2 && g[2] == '=' && g[3] == '=');
    if (!well_placed) return err(std::string("malformed base64 padding"));
  }
  for (int k = 0; k < 4 - pads; ++k) {
    if (kDecode[g[k]] == kBad) return illegal_character(g[k]);
  }
  // Reached only by a group with no "=" and every character in the alphabet, which the decoder's
  // fast path has already taken.
  invariant_failed("base64: no refusal in a group the decoder could not read");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

void base64_encode_append(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // For 5 bytes this is (5 + 2) / 3 * 4 = 8 characters. The last one stays the prefilled "=", as
  // in "fooba" -> "Zm9vYmE=".
  out.resize(start + (n + 2) / 3 * 4, '=');
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; n - i >= 3; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    o[0] = kAlphabet[p[i] >> 2];
    o[1] = kAlphabet[(p[i] & 3) << 4];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 8) | p[i + 1];
    o[0] = kAlphabet[v >> 10];
    o[1] = kAlphabet[(v >> 4) & 63];
    // Shifting left by 2 puts the second byte's low 4 bits at the top of the third character.
    o[2] = kAlphabet[(v << 2) & 63];
  }
}

Result<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return err(std::string("base64 payload length must be a multiple of 4 (canonical padding)"));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Sized for full groups; a padded last group shrinks it by 1 or 2 bytes.
  std::string out(n / 4 * 3, '\0');
  char* o = out.data();
  for (std::size_t g = 0; g < n; g += 4) {
    const std::uint8_t a = kDecode[p[g]], b = kDecode[p[g + 1]], c = kDecode[p[g + 2]], d = kDecode[p[g + 3]];
    // 6-bit values never set 0xc0, but kBad does.
    if (((a | b | c | d) & 0xc0) == 0) {  // all four in the alphabet
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
      continue;
    }
    const bool last = g + 4 == n;
    // A last group "xx==" or "xxx=" with its first characters in the alphabet.
    if (last && a != kBad && b != kBad && p[g + 3] == '=') {
      if (p[g + 2] == '=') {
        // `b >> 4` drops b's low four bits, and the char cast drops a's high bits. So "QQ==" and
        // "QR==" both give "A".
        o[0] = static_cast<char>((a << 2) | (b >> 4));
        out.resize(out.size() - 2);
        return out;
      }
      if (c != kBad) {
        o[0] = static_cast<char>((a << 2) | (b >> 4));
        o[1] = static_cast<char>((b << 4) | (c >> 2));
        out.resize(out.size() - 1);
        return out;
      }
    }
    return group_error(p + g, last);
  }
  return out;
}

}  // namespace kernel::base
