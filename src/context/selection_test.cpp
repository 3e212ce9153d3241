/*
 * Exercises history selection: how units are rendered as text, how they are scored and flagged,
 * which units a budget keeps or archives, how anchors and path references are detected, and how
 * archiving moves units out. Each test builds a MessagePartition through History and calls
 * select_history_units through select. By default select protects the last two messages, so most
 * histories end with the filler messages "p" and "q".
 */
#include "context/selection.hpp"

#include <gtest/gtest.h>

#include "context/measure.hpp"
#include "context/test_support.hpp"

namespace kernel::context {
namespace {

using namespace testing;

struct History {
  MessagePartition p;
  void add(CoreMessage m, std::uint32_t tokens) { append_measured_message(p, std::move(m), tokens); }
};

const std::string kEmpty;
const std::vector<std::string> kNone;

// Criteria are always empty here, and the partition's own token total is passed as history_tokens.
UnitSelection select(const History& h, std::uint32_t budget, const std::string& goal = kEmpty,
                     const std::vector<std::string>& refs = kNone, const std::vector<std::string>& directives = kNone,
                     std::uint64_t protected_count = 2) {
  return select_history_units(h.p.messages, h.p.measurements, h.p.tokens, budget, protected_count, *counter(),
                              TaskContext{goal, kNone, refs, directives});
}

using Ranges = std::vector<HistoryUnit>;

TEST(UnitText, Pieces) {
  History h;
  CoreMessage m = parts_msg(MessageRole::Tool, {text_part("t"), result_part("c1", "out"),
                                                ContentPart{ContentPart::Audio{
                                                    types::DurableSource{types::DurableSource::Url{"u"}}, "a/b"}}});
  m.tool_calls = {call("c2", "f", R"({"a":1})")};
  h.add(m, 1);
  EXPECT_EQ(unit_text(h.p.messages, {0, 1}), "t\nc1 out\naudio\nc2 f {\"a\":1}");
}

TEST(Selection, ScoresAndFlags) {
  History h;
  h.add(user("Fix the parser in src/lib.rs"), 100);             // unit 0: referenced later
  h.add(user("still blocked on review"), 10);                   // unit 1: open work by keyword
  h.add(user("ok"), 10);                                        // unit 2: an error result
  h.add(assistant_calls("", {call("c2", "run")}), 10);
  h.add(tool("c2", "no luck", true), 10);
  h.add(user("look at src/lib.rs again"), 10);                  // unit 3: a call without its result
  h.add(assistant_calls("", {call("c1", "run")}), 10);
  // Budget 0 with goal "fix parser", so only flags decide what stays.
  const UnitSelection s = select(h, 0, "fix parser");
  ASSERT_EQ(s.units.size(), 4u);
  // Both goal words match "Fix the parser" despite the capital F.
  EXPECT_EQ(s.units[0].goal_overlap, 2u);
  EXPECT_TRUE(s.units[0].referenced_later);
  EXPECT_FALSE(s.units[0].open_work);
  EXPECT_FALSE(s.units[0].key_content);
  EXPECT_EQ(s.units[0].recency, 250u);
  EXPECT_EQ(s.units[0].age, 1000u);
  // The history totals 100 + 6 * 10 = 160 tokens, so the share is 100 * 1000 / 160.
  EXPECT_EQ(s.units[0].token_share, 625u);  // of 160
  // This is 8000 + 5000 + 500 - 1000 - 1250 = 11250; the flags that would force keeping are all
  // false.
  EXPECT_EQ(s.units[0].score, 4000 * 2 + 5000 + 2 * 250 - 1000 - 2 * 625);
  EXPECT_FALSE(s.units[0].must_keep);
  EXPECT_TRUE(s.units[1].open_work && s.units[1].must_keep);
  EXPECT_FALSE(s.units[1].key_content);
  // The tool result flagged as an error makes the unit both open work and key content.
  EXPECT_TRUE(s.units[2].open_work && s.units[2].key_content);
  EXPECT_TRUE(s.units[3].open_work) << "a call without its result";
  EXPECT_FALSE(s.units[3].referenced_later) << "the last unit";
  // Budget 0: only must-keep units stay.
  EXPECT_EQ(s.archived_ranges, (Ranges{{0, 1}}));
  // A user message starts a unit, and the assistant and tool messages after it join that unit.
  EXPECT_EQ(s.kept_ranges, (Ranges{{1, 2}, {2, 5}, {5, 7}}));
  // The kept units weigh 10 + 30 + 20 tokens; only unit 0 is archived, with its 100 tokens.
  EXPECT_EQ(s.kept_tokens, 60u);
  EXPECT_EQ(s.archived_tokens, 100u);
}

TEST(Selection, NothingArchivedWithinBudget) {
  History h;
  for (int i = 0; i < 5; ++i) h.add(user("x " + std::to_string(i)), 10);
  const UnitSelection s = select(h, 50);
  EXPECT_TRUE(s.archived_ranges.empty());
  EXPECT_EQ(s.kept_ranges.size(), 5u);
  EXPECT_EQ(s.kept_tokens, 50u);
  // An empty history yields no units at all.
  EXPECT_TRUE(select(History{}, 0).units.empty());
}

TEST(Selection, DensityOrderTiesAndSkipping) {
  History h;
  h.add(user("a"), 10);   // unit 0
  h.add(user("b"), 10);   // unit 1: same density and score as 0 apart from recency and age
  h.add(user("c"), 100);  // unit 2: too big, skipped
  h.add(user("d"), 5);    // unit 3: small, still kept after the skip
  h.add(user("p"), 1);
  h.add(user("q"), 1);
  // The budget is the two one-token tail messages plus unit 1 (10) plus unit 3 (5). Unit 1 beats
  // unit 0, and skipping the 100-token unit 2 does not stop unit 3 from fitting.
  const UnitSelection s = select(h, 2 + 10 + 5);
  EXPECT_EQ(s.kept_ranges, (Ranges{{1, 2}, {3, 4}, {4, 5}, {5, 6}}));
  EXPECT_EQ(s.archived_ranges, (Ranges{{0, 1}, {2, 3}}));

  // Exact ties keep the later unit first.
  History t;
  t.add(user("x"), 10);
  t.add(user("x"), 10);
  t.add(user("p"), 0);
  t.add(user("q"), 0);
  // The tail weighs 0 tokens, so the budget of 10 fits exactly one of the two identical units.
  const UnitSelection ts = select(t, 10, kEmpty, kNone, kNone, 2);
  EXPECT_EQ(ts.kept_ranges.front(), (HistoryUnit{1, 2}));
}

TEST(Selection, AnchorsKeepUnits) {
  History h;
  h.add(user("see call-77 output"), 50);
  h.add(user("rename the widget module"), 50);
  h.add(user("unrelated"), 50);
  h.add(user("p"), 1);
  h.add(user("q"), 1);
  // "CALL-77" matches "call-77" regardless of case. The blank ref does not match the unrelated
  // unit.
  const UnitSelection s = select(h, 0, kEmpty, {"CALL-77", "  "}, {"widget module rename"});
  EXPECT_TRUE(s.units[0].must_keep) << "preserved ref";
  EXPECT_TRUE(s.units[1].must_keep) << "two directive terms";
  EXPECT_FALSE(s.units[2].must_keep);
}

TEST(Selection, ReferencesNeedASlashAndFourBytes) {
  History h;
  h.add(user("a/b and (src/x.rs)."), 1);
  h.add(user("mentions src/x.rs and a/b"), 1);
  h.add(user("p"), 1);
  h.add(user("q"), 1);
  const UnitSelection s = select(h, 100);
  // A trailing parenthesis and full stop do not hide src/x.rs, which the next unit repeats; "a/b"
  // alone would not count.
  EXPECT_TRUE(s.units[0].referenced_later);
  History wide;  // an ideographic space ends a word like any white space
  wide.add(user("见\u3000src/x.rs，ok"), 1);
  wide.add(user("src/x.rs"), 1);
  EXPECT_FALSE(select(wide, 100).units[0].referenced_later) << "the word is src/x.rs，ok";
  History wide2;
  wide2.add(user("见\u3000src/x.rs\u3000ok"), 1);
  wide2.add(user("SRC/X.RS"), 1);
  // The path matches even in upper case.
  EXPECT_TRUE(select(wide2, 100).units[0].referenced_later);
  History short_ref;
  short_ref.add(user("a/b"), 1);
  short_ref.add(user("a/b"), 1);
  // "a/b" has only three bytes, below the four a reference needs.
  EXPECT_FALSE(select(short_ref, 100).units[0].referenced_later);
}

TEST(Archive, MovesUnitsWithTheirMeasurements) {
  History h;
  h.add(user("a"), 10);
  h.add(user("b"), 20);
  // This message has no measurement, so the partition holds three messages but two measurements.
  h.p.messages.push_back(user("c"));  // unmeasured
  UnitSelection sel;
  // Archives messages 1 and 2, leaving message 0.
  sel.archived_ranges = {{1, 3}};
  sel.kept_tokens = 10;
  sel.archived_tokens = 20;
  const ArchiveResult r = archive_history_units(h.p, sel, *counter());
  EXPECT_EQ(r.archived, (std::vector<CoreMessage>{user("b"), user("c")}));
  ASSERT_EQ(r.archived_measurements.size(), 2u);
  // The missing measurement is produced by counting the message text.
  EXPECT_EQ(r.archived_measurements[1].tokens, counter()->count("c"));
  EXPECT_EQ(h.p.messages.size(), 1u);
  EXPECT_EQ(h.p.measurements.size(), 1u);
  // The partition keeps the selection's kept_tokens, and tokens_freed equals its archived_tokens.
  EXPECT_EQ(h.p.tokens, 10u);
  EXPECT_EQ(r.tokens_freed, 20u);
}

}  // namespace
}  // namespace kernel::context
