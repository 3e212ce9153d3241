// The context records' writers: the candidate's long lists, written straight, against the
// record writer's value form.
#include "prompt/candidate.hpp"

#include <gtest/gtest.h>

#include <limits>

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

// The compact text equals the value form the record writer gives (the two differ only in
// absent members, which these records do not have), and the canonical bytes at every level
// from the root to past the nesting bound equal the canonical encoder's of that value,
// refusal included.
TEST(ContextRecords, CandidateListsWriteAsTheRecordWriter) {
  struct Case {
    const char* name;
    ContextCandidate candidate;
  };
  Case cases[] = {{"lists", candidate_with_lists()}, {"empty lists", ContextCandidate{}}};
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

}  // namespace
}  // namespace kernel::context
