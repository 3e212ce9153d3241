/*
 * Parses content digests of exactly "sha256:" plus 64 hex digits, folds upper-case hex to lower
 * case, and hooks the type into JSON decoding. `parse_into` does the checking and folding, `parse`
 * wraps it with a refusal, and the list and element readers and the codec take their values
 * through the same path.
 */
#include "wire/content_digest.hpp"

namespace kernel::wire {

std::string InvalidContentDigest::message() const { return "invalid content digest: " + text; }

// Length is checked first: 71 is the 7-byte prefix plus 64 digits. The prefix must match in lower
// case exactly, so "SHA256:..." fails, while "sha256:AB..." is stored as "sha256:ab...".
bool ContentDigest::parse_into(std::string_view text, std::string& out) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kBytes || text.substr(0, kPrefix.size()) != kPrefix) return false;
  out.assign(text);
  for (std::size_t i = kPrefix.size(); i < out.size(); ++i) {
    char c = out[i];
    if (c >= 'A' && c <= 'F') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The refusal keeps the caller's original text, not a lower-cased copy.
base::Result<ContentDigest, InvalidContentDigest> ContentDigest::parse(std::string_view text) {
  std::string out;
  if (!parse_into(text, out)) return base::err(InvalidContentDigest{std::string(text)});
  return ContentDigest(std::move(out));
}

json::Res<ContentDigest> ContentDigest::from_value(const json::Node& n) { return json::from_value<ContentDigest>(n); }
json::Res<ContentDigest> ContentDigest::from_content(const json::Node& n) {
  return json::from_content<ContentDigest>(n);
}

json::Res<std::vector<ContentDigest>> read_content_digest_list(json::Reader& r) {
  return json::read_json<std::vector<ContentDigest>>(r);
}

// `first` goes to the reader's element step; when it reports no more elements the result is none,
// otherwise the next digest is decoded.
json::Res<std::optional<ContentDigest>> next_content_digest_element(json::Reader& r, bool first) {
  KTRY(bool more, r.next_element(first));
  if (!more) return std::optional<ContentDigest>();
  KTRY(ContentDigest d, json::read_json<ContentDigest>(r));
  return std::optional<ContentDigest>(std::move(d));
}

}  // namespace kernel::wire

namespace kernel::json {

// A non-string value fails as an invalid type. A malformed string fails with "invalid content
// digest: {text}", located at the source position.
Res<void> Codec<wire::ContentDigest>::decode(Src& s, wire::ContentDigest& v) {
  KTRY(Found f, s.take());
  if (f.k != Found::K::Str) return fail(s.locate(Error::invalid_type(f, "a string")));
  auto parsed = wire::ContentDigest::parse(f.s);
  if (!parsed.ok()) return fail(s.locate(parsed.error().into_de_error()));
  v = std::move(parsed).value();
  return {};
}

}  // namespace kernel::json
