// Content digests: "sha256:" and 64 hex digits, stored lower-case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/decode.hpp"

namespace kernel::wire {

// The refusal of a content digest: the offending text, unchanged.
struct InvalidContentDigest {
  std::string text;
  // "invalid content digest: {text}"
  std::string message() const;
  json::Error into_de_error() const { return json::Error::custom(message()); }
};

class ContentDigest {
 public:
  static constexpr std::size_t kBytes = 71;

  ContentDigest() = default;  // empty: only as a slot to decode into

  // Exactly 71 bytes: "sha256:" (lower case) and 64 hex digits of either case; the
  // stored digest has every letter lower-cased.
  static base::Result<ContentDigest, InvalidContentDigest> parse(std::string_view text);
  // The same rule into a plain string: true with `out` holding the lower-cased digest,
  // false (and `out` unspecified) for any other text.
  static bool parse_into(std::string_view text, std::string& out);
  static json::Res<ContentDigest> from_value(const json::Node& n);
  static json::Res<ContentDigest> from_content(const json::Node& n);

  const std::string& str() const { return text_; }
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
  friend auto operator<=>(const ContentDigest& a, const ContentDigest& b) { return a.text_.compare(b.text_) <=> 0; }

 private:
  explicit ContentDigest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A JSON array of content digests from the reader, in array order; anything but an
// array is "a sequence" refused.
json::Res<std::vector<ContentDigest>> read_content_digest_list(json::Reader& r);

// One element of a record in array form: none when the closing bracket comes (consumed),
// else the next digest. `first` says no element of the array was read yet.
json::Res<std::optional<ContentDigest>> next_content_digest_element(json::Reader& r, bool first);

}  // namespace kernel::wire

namespace kernel::json {

// A string through `ContentDigest::parse`; any other value is an invalid type
// expecting "a string".
template <>
struct Codec<wire::ContentDigest> {
  static Res<void> decode(Src& s, wire::ContentDigest& v);
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const wire::ContentDigest& v, Writer& w) { write_json_string(v.str(), w.out); }
};

}  // namespace kernel::json
