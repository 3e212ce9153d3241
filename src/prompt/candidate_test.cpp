// The context records' writers: the candidate's long lists, written straight, against the
// record writer's value form.
#include "prompt/candidate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/splice.hpp"

namespace kernel::context {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

ContextCandidate candidate_with_lists() {
  ContextCandidate c;
  c.operation_id = "op";
  c.step_id = "op:step:3";
  c.state.system = {{"system:0:" + kDigest, kDigest, ContextEntrySource::System, 0}};
  c.state.history = {
      {"history:0:" + kDigest, kDigest, ContextEntrySource::History, 0},
      {"q\"u\\o\n\u0001\x7f é 😀", kDigest, ContextEntrySource::Signal, std::numeric_limits<std::uint32_t>::max()},
      {"", kDigest, ContextEntrySource::Knowledge, 7},
  };
  c.state.state = {{"state:0:" + kDigest, kDigest, ContextEntrySource::State, 0}};
  c.state.task_state = kDigest;
  c.state.digest = kDigest;
  c.runtime_inputs = c.policy_digest = c.rendered_snapshot = kDigest;
  c.selections = {
      {"history:0:" + kDigest, ContextSelectionAction::Include, "stable_partition"},
      {"x\"\\\t", ContextSelectionAction::PageOut, "r\u0002é"},
      {"", ContextSelectionAction::Omit, ""},
  };
  return c;
}

// The lists made long enough for several full kept runs and a rest, their runs kept; with
// `stale`, an element of the second history run and one of the first selection run
// changed after their runs were written.
ContextCandidate candidate_with_runs(bool stale) {
  ContextCandidate c = candidate_with_lists();
  constexpr std::uint32_t n = 2 * KeptRuns<ContextEntryRef>::kRun + KeptRuns<ContextEntryRef>::kRun / 2;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string id = "history:" + std::to_string(i) + ":" + kDigest;
    c.state.history.push_back({id, kDigest, ContextEntrySource::History, i});
    c.selections.push_back({id, i % 3 ? ContextSelectionAction::Include : ContextSelectionAction::Omit, "history_rendered"});
  }
  c.state.kept_history = keep_runs(c.state.history, {});
  c.kept_selections = keep_runs(c.selections, {});
  if (stale) {
    c.state.history[KeptRuns<ContextEntryRef>::kRun * 3 / 2].ordinal = 9;
    c.selections[3].reason = "history_budget_selection";
  }
  return c;
}

// The compact text equals the value form the record writer gives (the two differ only in
// absent members, which these records do not have), and the canonical bytes at every level
// from the root to past the nesting bound equal the canonical encoder's of that value,
// refusal included.
TEST(ContextRecords, CandidateListsWriteAsTheRecordWriter) {
  struct Case {
    const char* name;
    ContextCandidate candidate;
  };
  Case cases[] = {{"lists", candidate_with_lists()},
                  {"empty lists", ContextCandidate{}},
                  {"kept runs", candidate_with_runs(false)},
                  {"stale kept runs", candidate_with_runs(true)}};
  cases[1].candidate.cache_prefix = CachePrefixBoundary{kDigest, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value_text;
    json::Writer vw{value_text, true};
    json::write(c.candidate, vw);
    EXPECT_EQ(json::write_json(c.candidate), value_text);
    const json::Json value = json::to_value(c.candidate);
    for (std::uint64_t depth = 1; depth <= json::kMaxCanonicalDepth + 2; ++depth) {
      SCOPED_TRACE("level " + std::to_string(depth));
      std::string written, expected;
      json::Writer w{written, true};
      w.sorted = true;
      w.depth = depth;
      json::write(c.candidate, w);
      auto reference = json::write_canonical_json(value.root(), depth, expected);
      ASSERT_EQ(w.refusal.has_value(), !reference.ok());
      if (w.refusal)
        EXPECT_EQ(w.refusal->message, reference.error().message);
      else
        EXPECT_EQ(written, expected);
    }
  }
}

// The host text logs each kept run it copies, at the place its bytes stand, and copies
// none that no longer holds the list's elements.
TEST(ContextRecords, KeptRunsAreLoggedWhereTheTextHoldsThem) {
  struct Case {
    const char* name;
    bool stale;
    std::size_t logged;  // two lists of two full runs each, one of each stale
  };
  for (const Case& c : {Case{"kept runs", false, 4}, Case{"stale kept runs", true, 2}}) {
    SCOPED_TRACE(c.name);
    const ContextCandidate candidate = candidate_with_runs(c.stale);
    std::string text;
    json::SpliceLog log;
    json::Writer w{text, false};
    w.splices = &log;
    json::write(candidate, w);
    ContextCandidate bare = candidate;
    bare.state.kept_history = {};
    bare.kept_selections = {};
    EXPECT_EQ(text, json::write_json(bare));
    ASSERT_EQ(log.list.size(), c.logged);
    for (const json::Splice& s : log.list) EXPECT_EQ(std::string_view(text).substr(s.at, s.bytes.size()), s.bytes);
  }
}

// A longer list takes the previous list's runs where their elements are unchanged and
// writes afresh only the run whose element changed.
TEST(ContextRecords, KeptRunsAreTakenOverWhileTheirElementsStay) {
  const ContextCandidate first = candidate_with_runs(false);
  std::vector<ContextEntryRef> longer = first.state.history;
  constexpr std::size_t run = KeptRuns<ContextEntryRef>::kRun;
  for (std::uint32_t i = 0; i < run; ++i) longer.push_back({"more", kDigest, ContextEntrySource::History, i});
  const auto grown = keep_runs(longer, first.state.kept_history);
  ASSERT_EQ(grown.runs.size(), 3u);
  EXPECT_EQ(grown.runs[0], first.state.kept_history.runs[0]);
  EXPECT_EQ(grown.runs[1], first.state.kept_history.runs[1]);
  longer[run * 3 / 2].ordinal = 9;
  const auto changed = keep_runs(longer, grown);
  EXPECT_EQ(changed.runs[0], grown.runs[0]);
  EXPECT_NE(changed.runs[1], grown.runs[1]);
  EXPECT_EQ(changed.runs[2], grown.runs[2]);
  EXPECT_NE(changed.runs[1]->text->find("\"ordinal\":9"), std::string::npos);
}

}  // namespace
}  // namespace kernel::context
