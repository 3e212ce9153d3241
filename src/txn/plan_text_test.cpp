#include "txn/plan_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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


// ---- texts with spliced runs ----

// A text written from parts, some of them copied whole out of buffers of their own (as the
// turns writer copies a turn's content), with the log of those runs.
struct Part {
  std::string bytes;
  bool spliced = false;
};

struct Written {
  std::string text;
  json::SpliceLog log;
  std::vector<std::shared_ptr<const std::string>> owners;
};

Written write_parts(const std::vector<Part>& parts) {
  Written w;
  for (const Part& p : parts) {
    if (p.spliced) {
      auto owner = std::make_shared<const std::string>(p.bytes);
      w.log.list.push_back(json::Splice{w.text.size(), *owner, owner});
      w.owners.push_back(std::move(owner));
    }
    w.text += p.bytes;
  }
  return w;
}

Part run(std::size_t n, char c = 'r') { return Part{std::string(n, c), true}; }
Part gap(std::string bytes) { return Part{std::move(bytes), false}; }

TEST(PlanTextStore, KeepsSplicedTextsByteForByte) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
  };
  const std::string braces(600, '}');
  const std::vector<Case> cases = {
      {"one run, nothing around it", {run(5000)}},
      {"a run at each end", {run(3000), gap(entries(0, 40, "middle")), run(2500, 's')}},
      {"adjacent runs", {gap("{\"turns\":["), run(3000), run(2048, 's'), gap("]}")}},
      {"one-byte gaps", {run(3000), gap(","), run(3000, 's'), gap("}")}},
      {"a short text with a run", {gap("["), run(2048), gap("]")}},
      {"an empty run", {gap(entries(0, 60, "x")), run(0), gap(entries(60, 60, "y"))}},
      {"gaps at the chunker's bounds",
       {run(2100), gap(braces.substr(0, 511)), run(2100), gap(braces.substr(0, 512)), run(2100),
        gap(braces.substr(0, 513)), run(2100), gap(std::string(4095, 'g') + "}"), run(2100),
        gap(std::string(4097, 'g') + "}}"), run(2100), gap(std::string(9000, 'g'))}},
      {"long gaps like the entry lists", {gap(entries(0, 200, "history")), run(40000), gap(entries(0, 300, "sel"))}},
  };
  PlanTextStore store;
  std::vector<std::string> texts;
  std::vector<SharedText> kept;
  for (const Case& c : cases) {
    Written w = write_parts(c.parts);
    kept.push_back(store.keep(w.text, &w.log));
    texts.push_back(w.text);
    // Every run is held by reference: the kept text owns its buffer too, and reads the same
    // bytes once the writer's side lets go of it.
    for (const auto& owner : w.owners) EXPECT_GE(owner.use_count(), 2) << c.name;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(kept[i].size(), texts[i].size());
    EXPECT_EQ(kept[i].str(), texts[i]);
    EXPECT_EQ(kept[i], SharedText(texts[i]));
    EXPECT_EQ(SharedText(texts[i]), kept[i]);
  }
}

TEST(PlanTextStore, ALogThatDoesNotFitItsTextIsNotFollowed) {
  const std::string text = plan(1, 80);
  auto owner = std::make_shared<const std::string>(3000, 'r');
  struct Case {
    const char* name;
    std::vector<std::size_t> at;
  };
  const Case cases[] = {
      {"overlapping runs", {100, 1000}},
      {"runs out of order", {5000, 100}},
      {"a run past the end", {text.size() - 10}},
      {"a run starting past the end", {text.size() + 1}},
  };
  for (const Case& c : cases) {
    json::SpliceLog log;
    for (std::size_t at : c.at) log.list.push_back(json::Splice{at, *owner, owner});
    PlanTextStore store;
    EXPECT_EQ(store.keep(text, &log).str(), text) << c.name;
  }
  json::SpliceLog ownerless;
  ownerless.list.push_back(json::Splice{0, std::string_view(text).substr(0, 3000), nullptr});
  PlanTextStore store;
  EXPECT_EQ(store.keep(text, &ownerless).str(), text);
}

// Plans shaped like consecutive provider calls: entry lists, then the turns with their long
// contents spliced, then the state. The next plan has one turn more and longer lists.
Written spliced_plan(int turn, int n, const std::vector<std::shared_ptr<const std::string>>& contents) {
  std::vector<Part> parts{gap(R"({"observations":[{"turn":)" + std::to_string(turn) + R"(}],"history":[)" +
                              entries(0, n, "history") + R"(],"turns":[)")};
  for (int i = 0; i < n; ++i) {
    parts.push_back(gap(std::string(i ? "," : "") + R"({"role":"tool","tool_call_id":"c)" + std::to_string(i) +
                        R"(","content":")"));
    parts.push_back(run(0));
    parts.push_back(gap(R"("})"));
  }
  parts.push_back(gap(R"(],"state":{"turn":)" + std::to_string(turn) + "}}"));
  // The contents are the very buffers the turns hold, the same in both plans.
  std::string text;
  json::SpliceLog log;
  std::size_t next = 0;
  for (const Part& p : parts) {
    if (p.spliced) {
      const auto& owner = contents[next++];
      log.list.push_back(json::Splice{text.size(), *owner, owner});
      text += *owner;
    } else {
      text += p.bytes;
    }
  }
  return Written{std::move(text), std::move(log), {}};
}

TEST(PlanTextStore, ASplicedTextOneTurnLongerSharesTheBytesItRepeats) {
  std::vector<std::shared_ptr<const std::string>> contents;
  for (int i = 0; i < 41; ++i) contents.push_back(std::make_shared<const std::string>(entries(i, 60, "output")));
  PlanTextStore store;
  const Written first = spliced_plan(1, 40, contents);
  const SharedText before = store.keep(first.text, &first.log);
  const Written second = spliced_plan(2, 41, contents);
  const SharedText after = store.keep(second.text, &second.log);
  ASSERT_EQ(before.str(), first.text);
  ASSERT_EQ(after.str(), second.text);
  // The contents are the turns' own buffers in both, and the bytes between them are the
  // chunks of the text before but near the three places that changed and the new turn.
  const std::size_t new_content = contents[40]->size();
  const std::size_t fresh = after.size() - after.bytes_shared_with(before);
  EXPECT_LT(fresh, new_content + 6 * 4096u) << "of " << after.size();
  EXPECT_GT(after.size(), 40 * contents[0]->size());
}

}  // namespace
}  // namespace kernel::txn
