#include "txn/plan_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kernel::txn {
namespace {

// A list of `n` entries shaped like a rendered context's: objects that end alike and
// differ in their first members, the way the history and selection entries of a plan do.
std::string entries(int from, int n, const std::string& body) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    if (!out.empty()) out += ',';
    out += R"({"entry_id":"history:)" + std::to_string(i) + R"(","content":")" + body + std::to_string(i * 7919) +
           R"(","action":"include","reason":"history_rendered"})";
  }
  return out;
}

std::string plan(int turn, int n, const std::string& body = "the search found three files") {
  return R"({"observations":[{"turn":)" + std::to_string(turn) + R"(}],"history":[)" + entries(0, n, body) +
         R"(],"selections":[)" + entries(0, n, "sel") + R"(],"turns":[)" + entries(0, n, body + body + body) + "]}";
}

TEST(PlanTextStore, KeepsEveryTextByteForByte) {
  PlanTextStore store;
  const std::vector<std::string> texts = {
      "",
      "{}",
      std::string(PlanTextStore::kChunkedFrom - 1, 'x'),
      std::string(PlanTextStore::kChunkedFrom, 'x'),                // no brace: one chunk
      std::string(PlanTextStore::kChunkedFrom * 3, '}'),            // a brace at every byte
      std::string(PlanTextStore::kChunkedFrom, 'y') + "}",          // a brace as the last byte
      plan(1, 80),
      plan(2, 81),
      plan(2, 81),  // the same text again
      plan(3, 40),  // shorter than the text before
  };
  std::vector<SharedText> kept;
  for (const std::string& t : texts) kept.push_back(store.keep(t));
  // Later texts never disturb the bytes of the earlier ones.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(kept[i].size(), texts[i].size()) << i;
    EXPECT_EQ(kept[i].str(), texts[i]) << i;
    EXPECT_EQ(kept[i], SharedText(texts[i])) << i;
  }
}

TEST(PlanTextStore, ATextOneTurnLongerSharesTheBytesItRepeats) {
  PlanTextStore store;
  const SharedText before = store.keep(plan(1, 300));
  const std::string next = plan(2, 301);
  const SharedText after = store.keep(next);
  ASSERT_EQ(after.str(), next);
  // Each list gained one entry and the head changed: all but a few chunks around those
  // four places are the buffers of the text before.
  const std::size_t fresh = after.size() - after.bytes_shared_with(before);
  EXPECT_LT(fresh, 8 * 4096u) << "of " << after.size();
  EXPECT_GT(after.size(), 100 * 1024u);
}

TEST(PlanTextStore, EqualityIsByBytesWhateverTheChunks) {
  PlanTextStore store;
  const std::string text = plan(5, 120);
  const SharedText chunked = store.keep(text);
  EXPECT_EQ(chunked, SharedText(text));
  EXPECT_EQ(SharedText(text), chunked);
  std::string other = text;
  other[other.size() / 2] ^= 1;  // same length, one byte apart
  EXPECT_FALSE(chunked == SharedText(other));
  EXPECT_FALSE(chunked == store.keep(other));
  EXPECT_FALSE(chunked == SharedText(text + " "));
  EXPECT_EQ(SharedText(), SharedText(""));
}

// Random edits of a growing text (insertions, replacements, deletions, brace-heavy and
// brace-free stretches): every kept text reads back exactly, also after later ones.
TEST(PlanTextStore, RandomEditsReadBackExactly) {
  std::uint32_t x = 12345;
  auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  PlanTextStore store;
  std::string text = plan(0, 60);
  std::vector<std::string> texts;
  std::vector<SharedText> kept;
  for (int round = 0; round < 60; ++round) {
    const std::size_t at = next() % (text.size() + 1);
    switch (next() % 4) {
      case 0:
        text.insert(at, entries(static_cast<int>(next() % 1000), 1 + next() % 6, "inserted"));
        break;
      case 1:
        text.insert(at, std::string(next() % 9000, static_cast<char>('a' + next() % 26)));
        break;
      case 2:
        text.erase(at, next() % 3000);
        break;
      default:
        for (int i = 0; i < 8 && !text.empty(); ++i) text[next() % text.size()] = "{}\",x"[next() % 5];
        break;
    }
    texts.push_back(text);
    kept.push_back(store.keep(text));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(kept[i].str(), texts[i]) << "round " << i;
}

}  // namespace
}  // namespace kernel::txn
