// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kernel::base {

// Every 3 bytes become 4 characters; a final 1 or 2 bytes become 2 or 3 characters
// followed by "==" or "=". The empty input gives the empty text.
std::string base64_encode(std::string_view bytes);
// The same text, appended to `out`.
void base64_encode_append(std::string_view bytes, std::string& out);

// Strict decoding; the refusal is the first of these, taking the text four characters
// at a time and checking each group's padding before its characters:
//   "base64 payload length must be a multiple of 4 (canonical padding)"
//   "base64 padding may only end the payload"        ("=" in a group that is not the last)
//   "malformed base64 padding"                        (more than two "=", or "=" not at the end)
//   "illegal base64 character 'c'"                    (c: the first byte outside the alphabet,
//                                                      taken as the character U+0000..U+00FF)
// The bits of the last character before the padding that fall outside the decoded
// bytes are ignored: "QQ==" and "QR==" both give "A".
Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kernel::base
