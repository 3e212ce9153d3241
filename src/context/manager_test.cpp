/*
 * Exercises ContextManager by building a fresh manager from the test-support helpers and then
 * checking its public fields right after each call. The tests cover task-state updates and
 * recent-action lines, knowledge that is staged until a boundary, handle bookkeeping, generation
 * saturation, skill leases, renewal with its carry budget, knowledge retention scores, history
 * reference tracking, the text views used for matching, and copy and equality behavior. Worked
 * numbers in the expectations show the rules: trimming windows, token totals before and after a
 * boundary, and which trailing messages renewal keeps.
 */
#include "context/manager.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "context/measure.hpp"
#include "context/test_support.hpp"
#include "context/text.hpp"

namespace kernel::context {
namespace {

using namespace testing;

// Builds the directive list "d0" to "d{n-1}", so the tests can tell which end of a trimmed list
// survived.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("d" + std::to_string(i));
  return out;
}

// Each nullopt argument leaves its field alone, as progress does here. Eleven directives are
// trimmed to the last eight, d3 through d10, because 11 - 8 = 3 are dropped from the front.
TEST(TaskUpdate, PresentFieldsReplaceAndDirectivesKeepTheLastEight) {
  ContextManager m = manager();
  m.task_state.progress = "old";
  m.apply_task_update(std::vector<std::string>{"a", "b"}, 1, std::nullopt, std::string("pad"), std::nullopt,
                      std::nullopt, numbered(11));
  EXPECT_EQ(m.task_state.plan, (std::vector<PlanStep>{{"a", false}, {"b", false}}));
  EXPECT_EQ(m.task_state.current_step, 1u);
  EXPECT_EQ(m.task_state.progress, "old");
  EXPECT_EQ(m.task_state.scratchpad, "pad");
  EXPECT_EQ(m.task_state.directives.front(), "d3");
  EXPECT_EQ(m.task_state.directives.size(), 8u);
  // A second directive list replaces the stored one outright. It is not appended and then trimmed.
  m.apply_task_update(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, numbered(8));
  EXPECT_EQ(m.task_state.directives, numbered(8));
  EXPECT_EQ(m.state_generation, 0u) << "the caller advances the generation";
}

// The calls of one turn become one line joined by ", ". Arguments appear in parentheses and are
// omitted when empty.
TEST(RecentActions, LinesSkipKernelToolsAndKeepTheLastSix) {
  ContextManager m = manager();
  m.record_recent_actions({{"a", "x"}, {"b", ""}});
  EXPECT_EQ(m.task_state.recent_actions, std::vector<std::string>{"a(x), b"});
  // update_plan and memory count as kernel tools. The generation still reads 2 after two calls, so
  // the call that records nothing also advances it.
  m.record_recent_actions({{"update_plan", "{}"}, {"memory", ""}});
  EXPECT_EQ(m.task_state.recent_actions.size(), 1u) << "a turn of kernel tools records nothing";
  EXPECT_EQ(m.state_generation, 2u);
  // The sixth t-line makes seven lines, and the window of six drops the oldest, "a(x), b", which
  // leaves t0 at the front.
  for (int i = 0; i < 6; ++i) m.record_recent_actions({{"t" + std::to_string(i), ""}});
  EXPECT_EQ(m.task_state.recent_actions.size(), 6u);
  EXPECT_EQ(m.task_state.recent_actions.front(), "t0");
  m.record_recent_actions({{" ", ""}});
  EXPECT_EQ(m.task_state.recent_actions.back(), "t5") << "a blank line is not recorded";
}

// Unstaged upserts count at once: 10 + 5 + 5 = 20. The two unkeyed "free" entries stay separate
// because only a key can match an existing slot.
TEST(Knowledge, UpsertStagesUntilTheBoundary) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("project:api"), system("v1"), 10, false);
  m.upsert_knowledge(std::nullopt, system("free"), 5, false);
  m.upsert_knowledge(std::nullopt, system("free"), 5, false);
  EXPECT_EQ(m.knowledge.slots.size(), 3u) << "unkeyed upserts always append";
  EXPECT_EQ(m.knowledge.tokens, 20u);
  // Staged upserts with true leave the token total unchanged, and a later stage for the same key
  // replaces the earlier pending content, so v3 wins over v2.
  m.upsert_knowledge(std::string("project:api"), system("v2"), 30, true);
  m.upsert_knowledge(std::string("project:api"), system("v3"), 40, true);
  EXPECT_EQ(m.knowledge.tokens, 20u);
  EXPECT_EQ(m.knowledge.slots[0].pending->message, system("v3"));
  const std::uint64_t g = m.state_generation;
  // Applying the boundary swaps in the pending content, making the total 20 - 10 + 40 = 50. It
  // advances the generation once and records a sweep with no removed keys and 0 freed tokens.
  m.apply_knowledge_boundary();
  EXPECT_EQ(m.knowledge.tokens, 50u);
  EXPECT_EQ(m.knowledge.slots[0].message, system("v3"));
  EXPECT_EQ(m.state_generation, g + 1);
  ASSERT_EQ(m.knowledge_sweeps.size(), 1u);
  EXPECT_EQ(m.knowledge_sweeps[0], (KnowledgeSweep{{}, 0}));
  EXPECT_TRUE(m.signals.empty()) << "a swap alone writes no notice";
}

// Three slots of 10, 20 and 30 tokens; the first two are marked for eviction and the third is
// kept.
TEST(Knowledge, BoundaryRemovesMarkedSlotsWithOneNotice) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("user:a"), system("a"), 10, false);
  m.upsert_knowledge(std::nullopt, system("b"), 20, false);
  m.upsert_knowledge(std::string("memory:c"), system("c"), 30, false);
  m.knowledge_budget_warned = true;
  for (auto& s : m.knowledge.slots) s.evict_at_boundary = true;
  m.knowledge.slots[2].evict_at_boundary = false;
  // Both marked slots go, leaving 30 tokens. The notice names only "user:a", because the unkeyed
  // slot has no key to name, while the sweep counts the 10 + 20 = 30 freed tokens. The
  // budget-warning flag is cleared.
  m.apply_knowledge_boundary();
  EXPECT_EQ(m.knowledge.slots.size(), 1u);
  EXPECT_EQ(m.knowledge.tokens, 30u);
  EXPECT_EQ(std::vector<std::string>(m.signals.begin(), m.signals.end()), std::vector<std::string>{
                           "[KNOWLEDGE] entries removed at this boundary: user:a — re-fetch via the memory tool if "
                           "still needed."});
  EXPECT_EQ(m.knowledge_sweeps.back(), (KnowledgeSweep{{"user:a"}, 30}));
  EXPECT_FALSE(m.knowledge_budget_warned);
  const std::uint64_t g = m.state_generation;
  // A boundary that has nothing to apply neither advances the generation nor records a sweep.
  m.apply_knowledge_boundary();
  EXPECT_EQ(m.state_generation, g) << "nothing changed";
  EXPECT_EQ(m.knowledge_sweeps.size(), 1u);
}

// A new source returns nothing. For a source already present, the old residency is returned, the
// tokens are replaced in place, and the original handle_id and kind are kept, so ToolResult stays
// even though SubAgentJoin was passed.
TEST(Handles, PutHandleReplacesBySourceAndNeverReusesIds) {
  ContextManager m = manager();
  EXPECT_FALSE(m.put_handle("a", HandleResidency{}, 1, HandleKind::ToolResult));
  EXPECT_FALSE(m.put_handle("b", HandleResidency{}, 2, HandleKind::MemoryPage));
  auto old = m.put_handle("a", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 9, HandleKind::SubAgentJoin);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->is_resident());
  EXPECT_EQ(m.handles[0].handle_id, 0u);
  EXPECT_EQ(m.handles[0].kind, HandleKind::ToolResult);
  EXPECT_EQ(m.handles[0].tokens, 9u);
  // Ids come from a counter that clearing the list does not reset: two ids (0 and 1) were issued,
  // so the next one is 2.
  m.handles.clear();
  m.put_handle("c", HandleResidency{}, 1, HandleKind::ToolResult);
  EXPECT_EQ(m.handles[0].handle_id, 2u);
}

// Only call-a takes part in the collapse. call-b is in preserved_refs, the page and join handles
// are not tool results, and the default-built handle has no source.
TEST(Handles, OnlyToolResultsTheTaskStateDoesNotPreserveTakePartInTheCollapse) {
  ContextManager m = manager();
  m.put_handle("call-a", HandleResidency{}, 1, HandleKind::ToolResult);
  m.put_handle("call-b", HandleResidency{}, 1, HandleKind::ToolResult);
  m.put_handle("page-1", HandleResidency{}, 1, HandleKind::MemoryPage);
  m.put_handle("join-1", HandleResidency{}, 1, HandleKind::SubAgentJoin);
  ContextHandle sourceless;
  m.handles.push_back(sourceless);
  m.task_state.preserved_refs = {"call-b"};
  const std::vector<bool> excluded = {false, true, true, true, true};
  for (std::size_t i = 0; i < excluded.size(); ++i) EXPECT_EQ(m.collapse_excluded(m.handles[i]), excluded[i]) << i;
}

// push_pending_prompt advances the generation, and at the maximum the value stays put instead of
// wrapping to zero.
TEST(Generation, SaturatesAtTheMaximum) {
  ContextManager m = manager();
  m.state_generation = std::numeric_limits<std::uint64_t>::max();
  m.push_pending_prompt("x");
  EXPECT_EQ(m.state_generation, std::numeric_limits<std::uint64_t>::max());
}

// Leases beta and alpha end at turn 5, gamma at turn 6, and "forever" has none. Turn 4 expires
// nothing.
TEST(SkillLeases, ExpireAtTheLeaseTurnInNameOrder) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("skill:beta"), system("beta skill"), 5, false);
  m.set_skill_lease("beta", 5);
  m.set_skill_lease("alpha", 5);
  m.set_skill_lease("forever", std::nullopt);
  m.set_skill_lease("gamma", 6);
  m.expire_skill_leases(4);
  EXPECT_TRUE(m.signals.empty());
  // At turn 5 alpha and beta expire. Their notices come out in name order rather than lease order,
  // and the two survivors are forever and gamma.
  m.expire_skill_leases(5);
  EXPECT_EQ(std::vector<std::string>(m.signals.begin(), m.signals.end()),
            (std::vector<std::string>{"[SKILL] lease expired: alpha unloaded; the full toolset is restored.",
                                      "[SKILL] lease expired: beta unloaded; the full toolset is restored."}));
  EXPECT_EQ(m.active_skills.size(), 2u);
  // Expiring beta marks its "skill:beta" knowledge slot for removal at the next boundary instead
  // of removing it at once.
  EXPECT_TRUE(m.knowledge.slots[0].evict_at_boundary);
  // Even the largest turn number never expires a skill that was leased with nullopt.
  m.expire_skill_leases(std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(m.active_skills.contains("forever"));
}

// unload_skill on a skill that is not active leaves its knowledge slot and staged content
// untouched.
TEST(SkillLeases, UnloadingAnInactiveSkillLeavesItsEntry) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("skill:x"), system("x"), 5, false);
  m.knowledge.slots[0].pending = PendingKnowledge{system("y"), 3};
  m.unload_skill("x");
  EXPECT_FALSE(m.knowledge.slots[0].evict_at_boundary);
  // Activating the skill with an open lease first makes the later unload mark the slot and drop
  // its pending content.
  m.set_skill_lease("x", std::nullopt);
  m.unload_skill("x");
  EXPECT_TRUE(m.knowledge.slots[0].evict_at_boundary);
  EXPECT_FALSE(m.knowledge.slots[0].pending) << "staged content is discarded";
}

// The carry budget is 5% of max_context with a floor of 100 tokens: 6400 for 128000, and 100 for
// 1000 where 5% would give only 50. Messages are taken from the newest backwards while the running
// sum stays within the budget, and the sum may equal it.
TEST(Renewal, CarryBudget) {
  const struct {
    std::uint32_t max_context;
    std::vector<std::uint32_t> counts;  // history counts, oldest first
    std::size_t carried;
  } cases[] = {
      {128000, {6001, 300, 100}, 2},  // budget 6400: 100 + 300 fit, 6001 does not
      {128000, {6400}, 1},
      {1000, {50, 60}, 1},            // floor of 100
      {1000, {101}, 0},               // newest does not fit: nothing carried
      {1000, {10, 200, 10}, 1},       // stops at the first that does not fit
  };
  // Each case builds history oldest first with exact counts. After renew, the carried messages are
  // the newest ones and frozen_history_len equals their count.
  for (const auto& c : cases) {
    ContextManager m = manager(c.max_context);
    for (std::size_t i = 0; i < c.counts.size(); ++i) append_measured_message(m.history, user("m" + std::to_string(i)), c.counts[i]);
    m.renew();
    EXPECT_EQ(m.history.messages.size(), c.carried) << c.max_context;
    EXPECT_EQ(m.frozen_history_len, c.carried);
    if (c.carried) {
      EXPECT_EQ(m.history.messages.back(), user("m" + std::to_string(c.counts.size() - 1)));
    }
  }
}

// A tool result is carried only with the assistant message that made its call.
TEST(Renewal, CarriesWholeUnits) {
  // The tool results a and b belong to the call message, so the unit is the call plus 20 tokens of
  // results. A 200-token call gives 220, which is over the floor of 100, and the walk stops before
  // reaching "go". A 50-token call gives 70, and with "go" the total is 80.
  const struct {
    std::uint32_t call_tokens;  // the assistant message's count
    std::size_t carried;
  } cases[] = {
      {200, 0},  // the call does not fit the floor of 100: neither do its results
      {50, 4},   // the call, both results and the message before fit
  };
  for (const auto& c : cases) {
    ContextManager m = manager(1000);
    CoreMessage call = assistant("");
    call.tool_calls = {types::ToolCall{"a", "search", {}}, types::ToolCall{"b", "search", {}}};
    append_measured_message(m.history, user("go"), 10);
    append_measured_message(m.history, call, c.call_tokens);
    append_measured_message(m.history, tool("a", "x"), 10);
    append_measured_message(m.history, tool("b", "y"), 10);
    m.renew();
    ASSERT_EQ(m.history.messages.size(), c.carried) << c.call_tokens;
    if (c.carried) {
      // With four carried messages, index carried - 3 = 1 is where the call sits, after "go".
      EXPECT_EQ(m.history.messages[c.carried - 3], call);
    }
  }
}

// Renewal starts a new sprint, keeps the task state and the system partition, and moves the
// notices waiting for the next prompt into signals.
TEST(Renewal, KeepsTaskStateAndPendingNoticesPrunesHandles) {
  ContextManager m = manager();
  m.task_state.goal = "g";
  m.task_state.directives = {"d"};
  append_measured_message(m.system, system("sys"), 7);
  m.push_pending_prompt("notice");
  m.observed_prompt_tokens = 90000;
  m.put_handle("gone", HandleResidency{HandleResidency::Collapsed{}}, 1, HandleKind::ToolResult);
  m.put_handle("kept", HandleResidency{HandleResidency::Collapsed{}}, 1, HandleKind::ToolResult);
  m.put_handle("away", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 1, HandleKind::ToolResult);
  CoreMessage call = assistant("");
  call.tool_calls = {types::ToolCall{"kept", "search", {}}};
  append_measured_message(m.history, call, 5);
  append_measured_message(m.history, tool("kept", "x"), 5);
  // Handles are pruned by residency and by what was carried. The collapsed "gone" has no carried
  // call and is dropped. The collapsed "kept" has its call carried and returns resident. The
  // paged-out "away" stays, and the order is kept.
  m.renew();
  EXPECT_EQ(m.sprint, 1u);
  EXPECT_EQ(std::vector<std::string>(m.signals.begin(), m.signals.end()), std::vector<std::string>{"notice"}) << "notices waiting for the next prompt are carried";
  EXPECT_FALSE(m.observed_prompt_tokens) << "a reported size does not describe the renewed history";
  EXPECT_EQ(m.task_state.directives, std::vector<std::string>{"d"});
  EXPECT_EQ(m.system.tokens, 7u);
  ASSERT_EQ(m.handles.size(), 2u);
  EXPECT_EQ(*m.handles[0].source, "kept");
  EXPECT_TRUE(m.handles[0].residency.is_resident()) << "collapsed handles come back resident";
  EXPECT_TRUE(m.handles[1].residency.is_paged_out());
}

// Slot 0 is used, slot 1 is unused and large, slot 2 is pinned, and slot 3 has a saturated use
// count. Each expected value is written as the sum of its parts.
TEST(Retention, Scores) {
  std::vector<KnowledgeSlot> slots(4);
  slots[0].key = "user:x";
  slots[0].use_count = 3;
  slots[0].last_used_step = 10;
  slots[0].tokens = 100;
  slots[1].key = "artifact:y";
  slots[1].tokens = 500;
  slots[2].pinned = true;
  slots[3].key = "skill";
  slots[3].use_count = std::numeric_limits<std::uint64_t>::max();
  slots[3].last_used_step = 20;  // later than the reference step: age 1
  EXPECT_EQ(knowledge_retention_score(slots, 0, 10), 29872);
  EXPECT_EQ(knowledge_retention_score(slots, 1, 10), -300);
  // A pinned slot scores the int64 maximum, and an index past the end yields nullopt rather than a
  // score.
  EXPECT_EQ(knowledge_retention_score(slots, 2, 10), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(knowledge_retention_score(slots, 3, 10), 3000 + 524288 + 4096);
  EXPECT_EQ(knowledge_retention_score(slots, 4, 10), std::nullopt);
  // With last use at step 0, a reference step of 4095 still leaves one point of recency, while
  // 4096 and the uint64 maximum leave none. The age term is bounded, so it cannot overflow.
  slots[0].last_used_step = 0;
  EXPECT_EQ(knowledge_retention_score(slots, 0, 4095), 1600 + 24576 + 1 - 400);
  EXPECT_EQ(knowledge_retention_score(slots, 0, 4096), 1600 + 24576 - 400) << "age past 4096";
  EXPECT_EQ(knowledge_retention_score(slots, 0, std::numeric_limits<std::uint64_t>::max()), 1600 + 24576 - 400);
}

// Each call appends the message to history with the given count, advances the reference step and
// the generation, and counts a slot as used when its key appears in the text (ignoring case) or
// when enough of its words are shared.
TEST(HistoryReferences, MarksSlotsAndRegistersHandles) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("project:api"), system("unrelated words here"), 5, false);
  m.upsert_knowledge(std::string("ab"), system("ab"), 5, false);              // 2-byte key: only words count
  m.upsert_knowledge(std::string("k1"), system("alpha beta gamma"), 5, false);  // needs two shared words
  m.upsert_knowledge(std::string("k2"), system(""), 5, false);                 // no words, short key
  m.upsert_knowledge(std::string("evicted:x"), system("PROJECT:API"), 5, false);
  m.knowledge.slots[4].evict_at_boundary = true;
  // "PROJECT:API" matches slot 0's key despite the case difference and stamps step 1. Slot 4
  // contains the same text but is marked for eviction, so it is skipped. A single shared word,
  // "alpha", is not enough for slot 2.
  note_history_references(m, user("see PROJECT:API and alpha"), 12);
  EXPECT_EQ(m.knowledge.slots[0].use_count, 1u);
  EXPECT_EQ(m.knowledge.slots[0].last_used_step, 1u);
  EXPECT_EQ(m.knowledge.slots[1].use_count, 0u);
  EXPECT_EQ(m.knowledge.slots[2].use_count, 0u);
  EXPECT_EQ(m.knowledge.slots[4].use_count, 0u);
  // "AB" does not match the two-byte key, but the one-word slot "ab" shares that word. Slot 2 now
  // shares alpha and gamma. Slot 3 has no words, so it never matches.
  note_history_references(m, user("alpha and gamma, also AB"), 3);
  EXPECT_EQ(m.knowledge.slots[1].use_count, 1u) << "one-word slot, one shared word";
  EXPECT_EQ(m.knowledge.slots[2].use_count, 1u);
  EXPECT_EQ(m.knowledge.slots[2].last_used_step, 2u);
  EXPECT_EQ(m.knowledge.slots[3].use_count, 0u);
  // Each tool result registers a handle under its call id, with ids continuing from 0. The empty
  // output of c2 still gets 1 token.
  note_history_references(m, parts_msg(MessageRole::Tool, {result_part("c1", "x"), result_part("c2", ""),
                                                           result_part("c3", tokens_text(10))}),
                          4);
  ASSERT_EQ(m.handles.size(), 3u);
  EXPECT_EQ(m.handles[2].handle_id, 2u);
  EXPECT_EQ(m.handles[2].tokens, 11u);
  EXPECT_EQ(m.handles[1].tokens, 1u);
  // After four calls, history holds four messages totaling 12 + 3 + 4 + 1 = 20, and the generation
  // and reference step both read 4.
  note_history_references(m, user(""), 1);
  EXPECT_EQ(m.state_generation, 4u);
  EXPECT_EQ(m.knowledge_reference_step, 4u);
  EXPECT_EQ(m.history.messages.size(), 4u);
  EXPECT_EQ(m.history.tokens, 20u);
}

// Without an explicit count, the message is measured with estimate_message_tokens and that value
// is both returned and added to history.tokens.
TEST(HistoryReferences, CountedVariantUsesTheEstimate) {
  ContextManager m = manager();
  CoreMessage msg = parts_msg(MessageRole::Tool, {result_part("c1", tokens_text(10)), text_part(tokens_text(20)),
                                                  result_part("c2", "")});
  const std::uint32_t tokens = note_history_references(m, msg);
  EXPECT_EQ(tokens, estimate_message_tokens(*counter(), msg));
  EXPECT_EQ(m.history.tokens, tokens);
  ASSERT_EQ(m.handles.size(), 2u);
  EXPECT_EQ(m.handles[0].tokens, 11u);
  EXPECT_EQ(m.handles[1].tokens, 1u);
  EXPECT_EQ(note_history_references(m, user(tokens_text(10))), 11u);
}

TEST(TextViews, WordAndTermSets) {
  using S = std::set<std::string>;
  // Words are lowercased and cut at punctuation. A run of CJK characters yields the whole run plus
  // each adjacent pair.
  EXPECT_EQ(word_set("Hello, 世界和平"), (S{"hello", "世界和平", "世界", "界和", "和平"}));
  EXPECT_EQ(term_set("Hello, 世界和平"), (S{"hello", "世界和平", "世界", "界和", "和平"}));
  // term_set drops one-character terms, while word_set keeps them.
  EXPECT_EQ(term_set("a b"), S{});
  EXPECT_EQ(word_set("a b"), (S{"a", "b"}));
  // Terms keep path, colon and dot characters inside them, so file paths, versions and key:value
  // pairs stay whole.
  EXPECT_EQ(term_set("Fix src/main.rs: crash"), (S{"fix", "src/main.rs:", "crash"}));
  EXPECT_EQ(term_set("1.2.3 path/to/file key:value"), (S{"1.2.3", "path/to/file", "key:value"}));
  EXPECT_EQ(term_set("caféx"), (S{"caf", "é"})) << "split at the change of class; single x dropped";
  EXPECT_EQ(lower_text("İSTANBUL ΣΑΣ"), "i̇stanbul σασ") << "unconditional, per character";
  EXPECT_EQ(word_set("Ⅻ ½"), (S{"ⅻ", "½"}));
}

// Plain text joins text parts, tool-result outputs, then each call's name and raw argument text,
// separated by single spaces.
TEST(TextViews, PlainText) {
  CoreMessage m = parts_msg(MessageRole::User, {text_part("a"), result_part("c", "out")});
  m.tool_calls = {call("c", "f", R"({"x":1})")};
  EXPECT_EQ(message_plain_text(m), R"(a out f {"x":1})");
}

// A copied manager shares the stored message objects with the original, but appending to the copy
// leaves the original at three messages. Equality compares content, so a manager built separately
// with the same messages is equal.
TEST(Value, CopiesShareHistoryAndCompareByContent) {
  ContextManager a = manager();
  for (int i = 0; i < 3; ++i) append_measured_message(a.history, user("m" + std::to_string(i)), 2);
  ContextManager b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(&a.history.messages[0], &b.history.messages[0]) << "elements are shared";
  append_measured_message(b.history, user("more"), 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.history.messages.size(), 3u);
  ContextManager c = manager();
  for (int i = 0; i < 3; ++i) append_measured_message(c.history, user("m" + std::to_string(i)), 2);
  EXPECT_EQ(a, c) << "equal content, separately built";
}

}  // namespace
}  // namespace kernel::context
