/*
 * Exercises the compaction routines against a shared test counter whose counts the tests rely on:
 * tokens_text(100) counts 111 and tokens_text(1363) counts 1500. The excerpt and digest tests pin
 * exact output strings. The strategy tests build managers with recorded counts and check the
 * edited messages, measurements, running totals and CompressionResult. The compact tests cover the
 * log, pruning, the knowledge boundary and the summary, and the summary tests cover sentence
 * splitting, keyword lists and budget fitting. One test compares every micro run with a copy that
 * remembers nothing; the last feeds malformed and oversized input and only expects no crash.
 */
#include "context/compaction.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "context/measure.hpp"
#include "context/render.hpp"
#include "context/snapshot.hpp"
#include "context/test_support.hpp"

namespace kernel::context {
namespace {

using namespace testing;

const tokenizer::TokenCounter& C() { return *counter(); }

std::string output_of(const CoreMessage& m, std::size_t part = 0) {
  return std::get<ContentPart::ToolResult>(std::get<std::vector<ContentPart>>(m.content.v)[part].v).output;
}

TEST(Excerpt, HeadMarkerTail) {
  const std::string text = tokens_text(100);
  const std::uint32_t c = C().count(text);  // 111
  // With a = 100 and b = 11 the sum equals c, so the text comes back whole.
  EXPECT_EQ(excerpt_head_tail(text, 100, 11, c, C()), text) << "c equal to a + b";
  const std::string e = excerpt_head_tail(text, 11, 11, c, C());
  // A head of 11 tokens holds ten words, and omitted is 111 − 11 − 11 = 89.
  EXPECT_EQ(e, tokens_text(10) + "… [… 89 tokens omitted …] … " + tokens_text(10));
  // A tail budget of 1 fits no character (every non-empty text counts at least 2).
  EXPECT_EQ(excerpt_head_tail(text, 11, 1, c, C()), tokens_text(10) + "… [… 99 tokens omitted …] …");
  // A head that covers the text leaves the tail empty.
  EXPECT_EQ(excerpt_head_tail("abc", 1000, 0, 5000, C()), "abc… [… 4000 tokens omitted …] …");
}

TEST(Excerpt, CountsLogarithmically) {
  for (std::size_t n : {10u, 1000u, 5000u}) {
    // A text of n bytes cut from enough words; the huge c forces the binary search over the whole
    // text.
    const std::string text = tokens_text(n / 4 + 1).substr(0, n);
    CountingCounter counting;
    excerpt_head_tail(text, 20, 20, 100000, counting);
    const std::size_t chars = text.size();
    // Byte size stands in for character count because the text is ASCII. The bound allows
    // ceil(log2) probes plus two, and the head costs exactly one truncate.
    const std::size_t bound = static_cast<std::size_t>(std::ceil(std::log2(static_cast<double>(chars)))) + 2;
    EXPECT_LE(counting.counts + counting.truncates, bound) << n;
    EXPECT_EQ(counting.truncates, 1u);
  }
}

TEST(ToolOutputDigest, Forms) {
  const auto wrap = [](std::string inner) { return inner; };
  // A long string field that pushes each JSON case past the 2000-token threshold.
  std::string filler = "\"pad\":\"" + tokens_text(2100) + "\"";
  const struct {
    const char* name;
    std::string output;
    std::string digest;
  } cases[] = {
      {"object", wrap(R"({"b":"short","a":1.5,"c":[1,2],)" + filler + R"(,"t":true,"z":null})"),
       "JSON Keys: [a, b, c, pad, t, z]\nJSON Fields: {a: 1.5, b: \"short\", t: true}"},
      {"array of objects", "[{\"y\":1,\"x\":2}," + std::string("{") + filler + "}]", "JSON Array: 2 items. Keys: [x, y]"},
      {"array of numbers", "[1,2,3," + std::string("\"") + tokens_text(2100) + "\"]", "JSON Array: 4 items. Keys: []"},
  };
  // In the object only a, b and t are spelled out; the array, the long pad string and null are
  // left out. The array cases report only the first item's keys.
  for (const auto& c : cases) {
    const std::uint32_t tokens = C().count(c.output);
    ASSERT_GT(tokens, 2000u) << c.name;
    EXPECT_EQ(tool_output_digest(c.output, tokens, C()), c.digest) << c.name;
  }
  const std::string empty_array = "[]";
  // The count is given as 2001 so that a two-byte array still reaches the JSON path.
  EXPECT_EQ(tool_output_digest(empty_array, 2001, C()), "JSON Array: []");
  const std::string text = tokens_text(2100);
  const std::uint32_t t = C().count(text);
  // Plain text, text trailing a JSON document and over-deep nesting all fall back to the 30/10
  // excerpt.
  EXPECT_EQ(tool_output_digest(text, t, C()), excerpt_head_tail(text, 30, 10, t, C())) << "not JSON";
  const std::string trailing = "{\"a\":1} x" + text;
  EXPECT_EQ(tool_output_digest(trailing, C().count(trailing), C()),
            excerpt_head_tail(trailing, 30, 10, C().count(trailing), C()));
  const std::string deep = std::string(200, '[') + std::string(200, ']') + text;
  EXPECT_TRUE(tool_output_digest(deep, C().count(deep), C()).find("tokens omitted") != std::string::npos)
      << "too deep to parse";
  const std::string small = tokens_text(1500);
  // Under 2000 tokens the excerpt is 150/50 with no parsing.
  EXPECT_EQ(tool_output_digest(small, C().count(small), C()), excerpt_head_tail(small, 150, 50, C().count(small), C()));
}

// A history of plain user messages with the given recorded counts.
ContextManager snip_history(std::uint32_t max_context, std::vector<std::pair<std::string, std::uint32_t>> msgs) {
  // Each message gets its given recorded count, which snip compares against the limit whatever the
  // text's real length.
  ContextManager m = manager(max_context);
  for (auto& [text, tokens] : msgs) append_measured_message(m.history, user(text), tokens);
  return m;
}

TEST(Snip, LimitsAndProtectedPrefix) {
  // Budget to limit: 5% of the budget floored and never under 50, so 900 gives 50, 2000 gives 100
  // and 128000 gives 6400.
  const struct {
    std::uint32_t budget;
    std::uint32_t limit;
  } limits[] = {{0, 50}, {900, 50}, {1000, 50}, {2000, 100}, {128000, 6400}};
  for (const auto& l : limits) {
    // A text 20 words past the limit is always above it; with one message and protected_count 2,
    // nothing is protected.
    const std::string long_text = tokens_text(l.limit + 20);
    const std::uint32_t c = C().count(long_text);
    ContextManager m = snip_history(l.budget, {{long_text, c}});
    const CompressionResult r = SnipCompact().compress(m, 0, l.budget, 2, C());
    EXPECT_EQ(r.first_changed, 0u) << l.budget;
    EXPECT_EQ(m.history.measurements[0].tokens, l.limit) << l.budget;
    EXPECT_EQ(r.tokens_freed, c - l.limit) << l.budget;
    EXPECT_EQ(m.history.tokens, l.limit);
    const std::string& t = std::get<std::string>(m.history.messages[0].content.v);
    // The head holds limit/2 tokens; at about eleven tokens per ten words that starts with
    // (limit/2·10)/11 words, 45 for a limit of 100.
    EXPECT_TRUE(t.starts_with(tokens_text((l.limit / 2 * 10) / 11)));
    EXPECT_NE(t.find("tokens omitted"), std::string::npos);
  }
  // Five messages are fewer than three times protected_count 2, so nothing is protected and
  // snipping starts at 0; six protect the first two.
  for (std::size_t n : {5u, 6u}) {
    ContextManager m = snip_history(1000, {});
    for (std::size_t i = 0; i < n; ++i) append_measured_message(m.history, user(tokens_text(100)), 200);
    const CompressionResult r = SnipCompact().compress(m, 0, 1000, 2, C());
    EXPECT_EQ(r.first_changed, n == 5 ? 0u : 2u) << n;
  }
}

TEST(Snip, RecordedAboveMeasuredBelow) {
  ContextManager m = snip_history(1000, {{"short text", 500}});
  CoreMessage edited = m.history.messages[0];  // edited in place: the fingerprint no longer matches
  edited.content.v = std::string("short text, edited");
  m.history.messages.set(0, edited);
  // The recorded 500 exceeds the limit of 50, so the message is selected, but it measures short.
  // The excerpt is the text, nothing is freed, the measurement drops to 50 and the total keeps
  // 500.
  const CompressionResult r = SnipCompact().compress(m, 0, 1000, 2, C());
  EXPECT_EQ(r.first_changed, 0u);
  EXPECT_EQ(r.tokens_freed, 0u);
  EXPECT_EQ(m.history.messages[0], edited) << "the excerpt of a short text is the text";
  EXPECT_EQ(m.history.measurements[0].tokens, 50u);
  EXPECT_EQ(m.history.tokens, 500u);
  // A recorded 10 is under the limit, so the result is empty.
  ContextManager none = snip_history(1000, {{"a", 10}});
  EXPECT_EQ(SnipCompact().compress(none, 0, 1000, 2, C()), CompressionResult{});
}

TEST(Micro, RewritesToolResults) {
  // Message 0 carries the c1 call named grep. c9 has no call and is headed "unknown", and the
  // message holding only the preserved "keep" result is no candidate.
  ContextManager m = manager();
  const std::string out1500 = tokens_text(1363);  // counts 1500
  ASSERT_EQ(C().count(out1500), 1500u);
  note_history_references(m, assistant_calls("", {call("c1", "grep")}), 5);
  note_history_references(m, tool("c1", out1500), 1500);
  note_history_references(m, parts_msg(MessageRole::Tool, {result_part("c9", tokens_text(100)), text_part(tokens_text(200))}), 400);
  note_history_references(m, parts_msg(MessageRole::Tool, {result_part("keep", tokens_text(300))}), 400);
  m.task_state.preserved_refs = {"keep"};
  const std::uint32_t before_total = m.history.tokens;
  // Four messages with protected_count 2 protect nothing, and message 0 has no tool result, so the
  // first change is at 1.
  const CompressionResult r = MicroCompact().compress(m, 0, 0, 2, C());
  EXPECT_EQ(r.first_changed, 1u);
  const std::string o1 = output_of(m.history.messages[1]);
  // 1500 tokens stay under 2000, so the digest is a 150/50 excerpt with 1500 − 200 = 1300 omitted.
  EXPECT_TRUE(o1.starts_with("[tool result: c1 | grep | 1500 tokens]\n" + tokens_text(136) + "… [… 1300 tokens omitted …] …"))
      << o1.substr(0, 80);
  const std::string o2 = output_of(m.history.messages[2]);
  // 111 tokens fit the 150/50 excerpt whole, so only the header is added.
  EXPECT_EQ(o2, "[tool result: c9 | unknown | 111 tokens]\n" + tokens_text(100)) << "wrapped whole";
  EXPECT_EQ(output_of(m.history.messages[3]), tokens_text(300)) << "preserved";
  const std::uint32_t after1 = estimate_message_tokens(C(), m.history.messages[1]);
  EXPECT_EQ(m.history.measurements[1].tokens, after1);
  const std::uint32_t after2 = estimate_message_tokens(C(), m.history.messages[2]);
  EXPECT_GT(after2, 400u - 400u);
  // Message 1 frees its drop from 1500; message 2 frees from its recorded 400 only if its new
  // estimate is lower.
  EXPECT_EQ(r.tokens_freed, (1500 - after1) + (after2 < 400 ? 400 - after2 : 0));
  EXPECT_EQ(m.history.tokens, before_total - r.tokens_freed);

  // A rewritten result that still counts 200 tokens is rewritten again.
  const CompressionResult again = MicroCompact().compress(m, 0, 0, 2, C());
  EXPECT_EQ(again.first_changed, 1u);
  EXPECT_TRUE(output_of(m.history.messages[1]).starts_with("[tool result: c1 | grep | "));
}

// Ordinary prose of about `size` bytes, different for every seed.
std::string prose(unsigned seed, std::size_t size) {
  // Words are picked by a linear congruential step seeded per call, and a number is appended when
  // the low five bits are zero; the text is then cut to size.
  static const char* const kWords[] = {"the", "search", "found", "three", "files", "that", "mention", "config",
                                       "and", "one",    "test",  "stale", "fixture", "we", "should", "update"};
  std::string text = "result " + std::to_string(seed) + ":";
  std::uint32_t x = 2654435761u * (seed + 1);
  while (text.size() < size) {
    x = x * 1664525u + 1013904223u;
    text += ' ';
    text += kWords[(x >> 16) % 16];
    if ((x & 31) == 0) text += std::to_string(x % 100000);
  }
  text.resize(size);
  return text;
}

// The manager as a checkpoint restores it: the same values, nothing remembered.
ContextManager forgetful_copy(const ContextManager& m) {
  // Each measurement keeps its tokens but has outputs and measured cleared, so micro compaction on
  // the copy must derive everything afresh.
  ContextManager copy = m;
  for (std::size_t i = 0; i < copy.history.measurements.size(); ++i) {
    TokenMeasurement t = copy.history.measurements[i];
    t.outputs = {};
    t.measured = {};
    copy.history.measurements.set(i, std::move(t));
  }
  return copy;
}

// Micro compaction rewrites an already rewritten output again on every run until the
// rewrite gives it back unchanged; the outputs' counts and that settled state are
// remembered with each message. Every run must write what a manager that remembers
// nothing writes, whatever happened to the history in between.
TEST(Micro, RememberedOutputsNeverChangeWhatARunWrites) {
  ContextManager m = manager();
  note_history_references(m, user("Audit the repository."));
  note_history_references(
      m, assistant_calls("Looking.", {call("c1", "lookup"), call("c2", "lookup"), call("c3", "grep"), call("c4", "ls")}));
  note_history_references(m, tool("c1", prose(1, 1300)));
  note_history_references(m, parts_msg(MessageRole::Tool, {result_part("c2", prose(2, 1400)), text_part("note"),
                                                           result_part("c3", prose(3, 900))}));
  note_history_references(m, tool("c4", prose(4, 14000)), 3100);  // a host-given count
  // A result with durable content cannot settle on the first rewrite, since that rewrite drops the
  // durable content.
  types::CoreMessage durable = tool("c5", prose(5, 1200));
  std::get<ContentPart::ToolResult>(std::get<std::vector<ContentPart>>(durable.content.v)[0].v).durable_content =
      types::DurableContent{};
  note_history_references(m, std::move(durable));
  note_history_references(m, assistant("Done."));

  // Compares every element by pointer, which is what a settled run must leave untouched.
  const auto same_elements = [](const ContextManager& a, const ContextManager& b) {
    for (std::size_t i = 0; i < a.history.messages.size(); ++i)
      if (a.history.messages.shared(i) != b.history.messages.shared(i)) return false;
    return true;
  };
  bool settled_run = false;
  // Forty runs leave room to settle by run 19 and then disturb the history: a renamed call,
  // preserved refs set and cleared, a replaced element and an equal copy.
  for (int run = 0; run < 40; ++run) {
    switch (run) {
      case 20: {  // the first call of c2 is renamed: its settled output must be headed anew
        types::CoreMessage renamed = m.history.messages[1];
        renamed.tool_calls[1].name = "fetch";
        m.history.messages.set(1, std::move(renamed));
        break;
      }
      case 24: m.task_state.preserved_refs = {"c3", "c1"}; break;
      case 26: m.task_state.preserved_refs.clear(); break;
      case 28: {  // the message of c1 is replaced by another element holding other text
        m.history.messages.set(2, tool("c1", prose(11, 1300)));
        break;
      }
      case 32: {  // and by an element equal to the one before, which remembers nothing
        types::CoreMessage equal = m.history.messages[3];
        m.history.messages.set(3, std::move(equal));
        break;
      }
      default: break;
    }
    ContextManager plain = forgetful_copy(m);
    const ContextManager before = m;
    // Both managers run the same compaction; results, histories and totals must match exactly on
    // every run.
    const CompressionResult remembered = MicroCompact().compress(m, 0, 0, 2, C());
    const CompressionResult derived = MicroCompact().compress(plain, 0, 0, 2, C());
    ASSERT_EQ(remembered, derived) << "run " << run;
    ASSERT_EQ(m.history, plain.history) << "run " << run;
    ASSERT_EQ(m.history.tokens, plain.history.tokens) << "run " << run;
    if (run == 19) {
      // By now every output has settled: the run left each message the element it was.
      EXPECT_TRUE(remembered.changed());
      EXPECT_TRUE(same_elements(m, before));
      settled_run = true;
    }
  }
  EXPECT_TRUE(settled_run);
}

// A recorded 199 is one under the threshold and the other result is preserved, so nothing
// qualifies.
TEST(Micro, CandidatesNeed200TokensAndAnUnpreservedResult) {
  ContextManager m = manager();
  append_measured_message(m.history, tool("a", "x"), 199);
  append_measured_message(m.history, tool("p", "x"), 500);
  m.task_state.preserved_refs = {"p"};
  EXPECT_EQ(MicroCompact().compress(m, 0, 0, 2, C()), CompressionResult{});
}

TEST(Collapse, EmptyHistoryAndArchiving) {
  ContextManager empty = manager();
  // An empty history yields an empty result from both archiving strategies.
  EXPECT_EQ(AutoCompact().compress(empty, 0, 0, 2, C()), CompressionResult{});
  EXPECT_EQ(ContextCollapse().compress(empty, 0, 0, 2, C()), CompressionResult{});

  ContextManager m = manager();
  for (int i = 0; i < 6; ++i) {
    append_measured_message(m.history, user("question " + std::to_string(i)), 100);
    append_measured_message(m.history, assistant("answer " + std::to_string(i)), 100);
  }
  // Target 450 with nothing else charged leaves the history 450 tokens.
  const CompressionResult r = ContextCollapse().compress(m, 450, 0, 2, C());
  // Six units of 200; the last two are kept and no other fits the 50 left.
  EXPECT_EQ(r.first_changed, 0u);
  EXPECT_EQ(r.archived.size(), 8u);
  EXPECT_EQ(r.archived_measurements.size(), 8u);
  EXPECT_EQ(r.archived.front(), user("question 0"));
  // Eight messages at 100 each are archived, leaving question 4 onward at 400.
  EXPECT_EQ(r.tokens_freed, 800u);
  EXPECT_EQ(m.history.tokens, 400u);
  EXPECT_EQ(m.history.messages.size(), 4u);
  EXPECT_EQ(m.history.measurements.size(), 4u);
  EXPECT_EQ(m.history.messages[0], user("question 4"));
}

TEST(Compact, TargetReachedRunsNothing) {
  ContextManager m = manager();
  append_measured_message(m.history, user("x"), 10);
  const std::uint64_t g = m.state_generation;
  // The history's 10 tokens already fit target 1000, so no strategy runs, but the generation is
  // bumped and now is recorded.
  const auto r = m.compact(4, 1000, 77);
  EXPECT_EQ(r.result, CompressionResult{});
  EXPECT_FALSE(r.summary);
  EXPECT_EQ(m.state_generation, g + 1);
  EXPECT_TRUE(m.task_state.compression_log.empty());
  EXPECT_EQ(m.last_compact_ms, 77u);
  EXPECT_EQ(m.frozen_history_len, 0u);
}

ContextManager long_history() {
  ContextManager m = manager(100000);
  for (int i = 0; i < 8; ++i) {
    // Every user line holds "must" and "Next", feeding constraints and next_actions, and every
    // message is recorded at 300.
    note_history_references(m, user("We must keep the API stable. Next step is the parser " + std::to_string(i) + "."), 300);
    note_history_references(m, assistant("Done " + std::to_string(i)), 300);
  }
  return m;
}

TEST(Compact, ArchivingRunLogsAndSummarises) {
  ContextManager m = long_history();
  // A collapsed handle that nothing references, and a knowledge slot written twice, make the
  // pruning and the knowledge boundary observable.
  m.put_handle("gone", HandleResidency{HandleResidency::Collapsed{}}, 1, HandleKind::ToolResult);
  m.upsert_knowledge(std::string("k"), system("v1"), 3, false);
  m.upsert_knowledge(std::string("k"), system("v2"), 5, false);
  const auto r = m.compact(4, 1500, std::nullopt);
  ASSERT_FALSE(r.result.archived.empty());
  ASSERT_TRUE(r.summary);
  // archived_tokens comes from the recorded 300 per message, and constraints is the first section.
  EXPECT_TRUE(r.summary->starts_with("[Compressed: auto_compact]\narchived_messages: " +
                                     std::to_string(r.result.archived.size()) + "; archived_tokens: " +
                                     std::to_string(r.result.archived.size() * 300) + "\nconstraints:\n- We must keep"));
  ASSERT_EQ(m.task_state.compression_log.size(), 1u);
  EXPECT_EQ(m.task_state.compression_log[0].action, "auto_compact");
  EXPECT_EQ(m.task_state.compression_log[0].summary, *r.summary);
  EXPECT_TRUE(m.handles.empty()) << "unreferenced handles pruned";
  EXPECT_EQ(m.knowledge.slots[0].message, system("v2")) << "a knowledge boundary ran";
  EXPECT_EQ(m.frozen_history_len, m.history.messages.size());
  // The summary fits the target it was built for.
  EXPECT_LE(C().count(*r.summary), 1500u);
}

TEST(Compact, LogKeeps64) {
  ContextManager m = long_history();
  // The log starts full at 64, so one more entry drops the oldest.
  for (int i = 0; i < 64; ++i) m.task_state.compression_log.push_back({"snip_compact", ""});
  const ContextManager before = m;  // shares the log until the compaction changes it
  // max_kind 3 names the new entry context_collapse.
  m.compact(3, 1500, std::nullopt);
  EXPECT_EQ(m.task_state.compression_log.size(), 64u);
  EXPECT_EQ(m.task_state.compression_log.back().action, "context_collapse");
  EXPECT_EQ(m.task_state.compression_log_dropped, 1u);
  // The copy taken before (as a step's restore point is) keeps the log it had.
  EXPECT_EQ(before.task_state.compression_log.size(), 64u);
  EXPECT_EQ(before.task_state.compression_log.back().action, "snip_compact");
  EXPECT_EQ(before.task_state.compression_log_dropped, 0u);
}

TEST(Compact, ZeroBudgetSummaryIsEmpty) {
  ContextManager m = long_history();
  // Target and max context both at 0 leave no budget: no summary, but a log entry with an empty
  // one.
  m.max_context_tokens = 0;
  const auto r = m.compact(4, 0, std::nullopt);
  ASSERT_FALSE(r.result.archived.empty());
  EXPECT_FALSE(r.summary);
  EXPECT_EQ(m.task_state.compression_log.back().summary, "");
}

TEST(Summary, SentencesAndSections) {
  KnowledgeItems items;
  // "2.1" does not split, and "file" makes the first sentence an artifact. "Error?" is both a
  // failure and a question, while "Retry later" matches no list.
  extract_knowledge_items("Use version 2.1 of the file. Error? Retry later", items);
  EXPECT_EQ(items.artifacts, std::vector<std::string>{"Use version 2.1 of the file"});
  EXPECT_EQ(items.failures, std::vector<std::string>{"Error"});
  EXPECT_EQ(items.open_questions, std::vector<std::string>{"Error"});
  EXPECT_TRUE(items.next_actions.empty());
  KnowledgeItems patch;
  // Lines opening with @@ and, once trimmed, with diff --git are dropped despite "must"; the slash
  // word makes the last line an artifact.
  extract_knowledge_items("@@ -1,2 +1,2 @@ must fix\n  diff --git a/x b/x\nsee src/main.rs now", patch);
  EXPECT_TRUE(patch.constraints.empty());
  EXPECT_EQ(patch.artifacts, std::vector<std::string>{"see src/main.rs now"});
  KnowledgeItems zh;
  // Full-width terminators split the Chinese text, and ？ marks a question.
  extract_knowledge_items("必须通过测试。下一步是发布！这是什么？", zh);
  EXPECT_EQ(zh.constraints, std::vector<std::string>{"必须通过测试"});
  EXPECT_EQ(zh.next_actions, std::vector<std::string>{"下一步是发布"});
  EXPECT_EQ(zh.open_questions, std::vector<std::string>{"这是什么"});
  KnowledgeItems sub;
  // Substring matching: "authentication" holds "then" and "profile" holds "file".
  extract_knowledge_items("authentication works; profile saved", sub);
  EXPECT_EQ(sub.next_actions, std::vector<std::string>{"authentication works"});
  EXPECT_EQ(sub.artifacts, std::vector<std::string>{"profile saved"});
  // Clipping keeps 240 characters and marks the cut with …; exactly 240 comes back unmarked.
  EXPECT_EQ(clip_summary_text(std::string(300, 'x')), std::string(240, 'x') + "…");
  EXPECT_EQ(clip_summary_text(std::string(240, 'x')), std::string(240, 'x'));
}

TEST(Summary, LinesFitTheBudget) {
  std::vector<CoreMessage> archived;
  std::string decisions;
  // Nine decision sentences exceed the six shown per section.
  for (int i = 0; i < 9; ++i) decisions += "We decided option " + std::to_string(i) + ". ";
  archived.push_back(user(decisions));
  // The error tool result lists as a failure, and the ls call lists as an artifact with its
  // arguments.
  archived.push_back(tool("c1", "boom", true));
  archived.push_back(assistant_calls("", {call("c2", "ls", R"({"d":"/"})")}));
  const std::string s = build_structured_summary(4, archived, {}, 100000, C());
  EXPECT_NE(s.find("decisions:\n- We decided option 0\n"), std::string::npos);
  EXPECT_NE(s.find("- We decided option 5\n- (+3 more)\nartifacts:\n- tool ls args {\"d\":\"/\"}\n"), std::string::npos);
  EXPECT_NE(s.find("failures:\n- tool c1: boom\n"), std::string::npos);
  EXPECT_NE(s.find("constraints:\n- none\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("next_actions:\n- none"));
  // No measurements are passed, so archived_tokens is the sum of fresh estimates.
  const std::uint32_t tokens = estimate_message_tokens(C(), archived[0]) + estimate_message_tokens(C(), archived[1]) +
                               estimate_message_tokens(C(), archived[2]);
  EXPECT_NE(s.find("archived_messages: 3; archived_tokens: " + std::to_string(tokens)), std::string::npos);
  // Tiny budgets cut lines but the summary never exceeds the budget.
  for (std::uint32_t budget : {5u, 20u, 40u}) {
    const std::string cut = build_structured_summary(4, archived, {}, budget, C());
    EXPECT_LE(C().count(cut), budget) << budget;
  }
  // max_kind 1 gives the header snip_compact.
  EXPECT_EQ(build_structured_summary(1, archived, {}, 20, C()).find("[Compressed: snip_compact]"), 0u);
}

TEST(Hostile, NothingCrashes) {
  ContextManager m = manager(2000);
  std::string deep = std::string(120, '[') + std::string(120, ']');
  // Deeply nested and out-of-range arguments, a 10 MB output, unterminated JSON, and empty, blank
  // and malformed UTF-8 messages.
  note_history_references(m, assistant_calls("x", {call("c1", "f", deep), call("c2", "g", "18446744073709551615")}), 5);
  std::string huge;  // 10 MB of words (one 10 MB word is the tokenizer's own slow case)
  while (huge.size() < 10 * 1024 * 1024) huge += "data/path 42 {\"k\": [1, 2]} ";
  note_history_references(m, tool("c1", std::move(huge)), 5);
  note_history_references(m, tool("c2", "{\"unterminated\": "), 5);
  note_history_references(m, user(""), 1);
  note_history_references(m, user(" \n\t "), 1);
  note_history_references(m, user(std::string("\xff\xfe bad utf8 \xc3", 14)), 1);
  EXPECT_FALSE(build_context_candidate(m, "op", "s", 0, "p").ok()) << "an integer beyond 2^53";
  for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{4}}) {  // every strategy up to the kind runs
    ContextManager copy = m;
    // Target 0 lets every strategy up to kind run on a copy before the prompt is rendered; only
    // the absence of a crash is checked.
    copy.compact(kind, 0, 1);
    render_prompt(copy, copy.input_budget());
  }
}

}  // namespace
}  // namespace kernel::context
