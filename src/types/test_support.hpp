// Helpers shared by the core data model tests: decode a text on one path and render
// the outcome as the written form or the refusal text, so one table row checks both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/decode.hpp"

namespace kernel::types::testing {

// The outcome as one string: the compact written form, or "!" and the refusal text.
template <class T>
std::string outcome(const json::Res<T>& r) {
  if (!r.ok()) return "!" + r.error().text();
  return json::write_json(r.value());
}

// Decodes `text` as buffered content (members as written, repeats kept).
template <class T>
json::Res<T> via_content(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  if (!n.ok()) return json::fail(std::move(n).error());
  return json::from_content<T>(n.value());
}

// Decodes `text` as a value tree (keys once, in byte order).
template <class T>
json::Res<T> via_tree(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Tree);
  if (!n.ok()) return json::fail(std::move(n).error());
  return json::from_value<T>(n.value());
}

struct Row {
  std::string_view in;
  std::string_view out;  // the written form, or "!" and the refusal
};

template <class T>
void check_content(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(outcome(via_content<T>(r.in)), r.out) << "content: " << r.in;
}

template <class T>
void check_tree(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(outcome(via_tree<T>(r.in)), r.out) << "tree: " << r.in;
}

// Write then decode gives the value; decode of the written bytes then write gives the
// same bytes. Checked on the text path and on the path named.
template <class T>
void round_trip(const T& v, json::Path path) {
  std::string bytes = json::write_json(v);
  auto back = path == json::Path::Tree ? via_tree<T>(bytes) : via_content<T>(bytes);
  ASSERT_TRUE(back.ok()) << bytes << " -> " << back.error().text();
  EXPECT_TRUE(back.value() == v) << bytes;
  EXPECT_EQ(json::write_json(back.value()), bytes);
  auto text = json::from_json<T>(bytes);
  ASSERT_TRUE(text.ok()) << bytes << " -> " << text.error().text();
  EXPECT_TRUE(text.value() == v) << bytes;
  // The canonical value form reads back to the same canonical bytes (it does not keep
  // a float's kind when its value is integral, so the values may differ there).
  auto canon = json::canonical_bytes(v);
  if (canon.ok()) {
    auto c = path == json::Path::Tree ? via_tree<T>(canon.value()) : via_content<T>(canon.value());
    ASSERT_TRUE(c.ok()) << canon.value() << " -> " << c.error().text();
    auto again = json::canonical_bytes(c.value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), canon.value());
  }
}

// A small deterministic generator for the round-trip varieties.
struct Gen {
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool coin() { return next() & 1; }
  std::string text() {
    static const std::string_view pieces[] = {"", "a", "read", "\xC3\xA9", "\"q\"", "\\", "/", "line\nbreak", "\x01", "\xF0\x9F\x98\x80", " "};
    std::string out;
    std::uint64_t n = below(3);
    for (std::uint64_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
    return out;
  }
};

// Truncations and byte mutations of a valid document: each decode path must refuse or
// accept, never crash or read out of bounds.
template <class F>
void hostile_variants(std::string_view doc, F&& each) {
  for (std::size_t i = 0; i <= doc.size(); ++i) each(doc.substr(0, i));
  static constexpr std::string_view bytes = "[]{}\",:0-.e \\ntf\x80\xff";
  Gen g;
  for (int n = 0; n < 400 && !doc.empty(); ++n) {
    std::string s(doc);
    for (int k = 0; k < 3; ++k) {
      std::uint64_t r = g.next();
      s[r % s.size()] = bytes[(r >> 32) % bytes.size()];
    }
    each(s);
  }
}

template <class T>
void survives_hostile(std::string_view doc) {
  hostile_variants(doc, [](std::string_view in) {
    (void)json::from_json<T>(in);
    (void)via_content<T>(in);
    (void)via_tree<T>(in);
  });
}

}  // namespace kernel::types::testing
