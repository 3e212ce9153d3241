/*
 * Tests for the context snapshot: `build_context_state` turns a manager's system, knowledge,
 * history and state partitions into entry references (id, content digest, source, ordinal) plus a
 * digest over a canonical record. `build_context_candidate` adds selections, budget, pressure, a
 * runtime-inputs digest and an optional cache prefix to that state. Most expectations are literal
 * canonical JSON hashed with `sha`, or a reference encoder built here from compact text, so any
 * change to a writer shows up as a digest mismatch. Other tests carry one manager through changes
 * and copies, checking that kept hash states, written runs and remembered digests never change a
 * result.
 */
#include "context/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/sha256.hpp"
#include "context/measure.hpp"
#include "context/test_support.hpp"

namespace kernel::context {
namespace {

using namespace testing;

// Every content and record digest in these records is the hex SHA-256 of the canonical bytes
// prefixed with "sha256:", so expectations are written as `sha(canonical text)`.
std::string sha(std::string_view text) { return "sha256:" + base::sha256_hex(text); }

// On failure this records a non-fatal test failure and returns an empty state, so the caller's
// comparisons fail visibly instead of reading the value of an error result.
ContextState state_of(const ContextManager& m) {
  auto r = build_context_state(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : ContextState{};
}

// Fixed operation id, step id, input sequence 1 and policy digest, so candidates built by
// different tests differ only by their manager; a refusal prints the error's display text.
ContextCandidate candidate_of(const ContextManager& m) {
  auto r = build_context_candidate(m, "op", "op:step:1", 1, sha("policy"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value().candidate : ContextCandidate{};
}

// Takes the value unchecked, so it is used only on managers whose runtime inputs serialize.
std::string runtime_of(const ContextManager& m) { return runtime_inputs_digest(m).value(); }

// A fresh manager still has one state entry: the task state, whose digest covers its canonical
// form even when every field is empty.
TEST(ContextState, FreshManager) {
  const ContextManager m = manager();
  const ContextState s = state_of(m);
  EXPECT_TRUE(s.system.empty() && s.knowledge.empty() && s.history.empty() && s.signals.empty());
  // Canonical form: keys sorted, no whitespace, `current_step` written as null when unset;
  // optional keys such as directives are absent rather than empty.
  const std::string task =
      sha(R"({"blocked_on":[],"criteria":[],"current_step":null,"goal":"","plan":[],"progress":"","scratchpad":""})");
  EXPECT_EQ(s.task_state, task);
  ASSERT_EQ(s.state.size(), 1u);
  // The task-state entry id is "state:task_state:" followed by its own content digest, at ordinal
  // 0.
  EXPECT_EQ(s.state[0], (ContextEntryRef{"state:task_state:" + task, task, ContextEntrySource::State, 0}));
  // The state record holds every field but `digest`, keys sorted; its hash is the state's digest,
  // and `context_state_record` must recompute the same value from the finished state.
  const std::string record = R"({"generation":0,"history":[],"knowledge":[],"schema":"context/v1","signals":[],)"
                             R"("state":[{"content_digest":")" +
                             task + R"(","entry_id":"state:task_state:)" + task +
                             R"(","ordinal":0,"source":"state"}],"system":[],"task_state":")" + task + R"("})";
  EXPECT_EQ(s.digest, sha(record));
  EXPECT_EQ(context_state_record(s).value(), s.digest);
}

TEST(ContextState, EntriesAndDigests) {
  ContextManager m = manager();
  // The last argument is the message's token count, which does not enter any digest here.
  append_measured_message(m.system, system("sys"), 3);
  m.upsert_knowledge(std::nullopt, system("same"), 2, false);
  // Two knowledge slots with the same content share a content digest; only the ordinal and key
  // part ("unkeyed" when there is no key) keep their entry ids apart.
  m.upsert_knowledge(std::string("k"), system("same"), 2, false);
  for (int i = 0; i < 4; ++i) append_measured_message(m.history, user("h" + std::to_string(i)), 1);
  // Identical pending prompts are both kept as signals; their ordinals make the entry ids
  // distinct, so a duplicate text is not a duplicate entry.
  m.push_pending_prompt("n");
  m.push_pending_prompt("n");
  const ContextState s = state_of(m);
  // A history message's content digest is over a three-element array: role, content parts, tool
  // calls.
  const std::string h3 = sha(R"(["user",[{"text":"h3","type":"text"}],[]])");
  EXPECT_EQ(s.history[3], (ContextEntryRef{"history:3:" + h3, h3, ContextEntrySource::History, 3}));
  EXPECT_EQ(s.system[0].entry_id.str().substr(0, 9), "system:0:");
  EXPECT_EQ(s.knowledge[0].entry_id, "knowledge:0:unkeyed:" + s.knowledge[0].content_digest.str());
  EXPECT_EQ(s.knowledge[1].entry_id, "knowledge:1:k:" + s.knowledge[1].content_digest.str());
  EXPECT_EQ(s.knowledge[0].content_digest, s.knowledge[1].content_digest);
  // Task state plus the two signals.
  ASSERT_EQ(s.state.size(), 3u);
  EXPECT_EQ(s.signals, (std::vector<std::string>{sha("\"n\""), sha("\"n\"")}));
  // A signal's digest is over its text written as a JSON string, quotes included.
  EXPECT_EQ(s.state[2], (ContextEntryRef{"signal:1:" + sha("\"n\""), sha("\"n\""), ContextEntrySource::Signal, 1}));

  ContextManager later = m;
  // The generation is written into the state record, so bumping it alone changes the digest while
  // every entry stays equal.
  later.state_generation += 1;
  const ContextState t = state_of(later);
  EXPECT_NE(t.digest, s.digest);
  EXPECT_EQ(t.history, s.history);
}

TEST(ContextState, TaskStateOptionalKeys) {
  ContextManager m = manager();
  const std::string base = state_of(m).task_state;
  // A non-empty `directives` list adds its key in sorted position.
  m.task_state.directives = {"d"};
  EXPECT_EQ(state_of(m).task_state,
            sha(R"({"blocked_on":[],"criteria":[],"current_step":null,"directives":["d"],"goal":"","plan":[],"progress":"","scratchpad":""})"));
  m.task_state.directives.clear();
  // A zero `compression_log_dropped` with an empty log writes nothing, so the digest returns to
  // the fresh one.
  m.task_state.compression_log_dropped = 0;
  EXPECT_EQ(state_of(m).task_state, base);
  m.task_state.plan = {{"p", true}};
  // `current_step` 0 is written as 0, not null, so an unset step and step zero digest apart.
  m.task_state.current_step = 0;
  m.task_state.compression_log = {{"auto_compact", "s"}};
  m.task_state.compression_log_dropped = 2;
  m.task_state.recent_actions = {"r"};
  m.task_state.preserved_refs = {"c"};
  EXPECT_EQ(state_of(m).task_state,
            sha(R"({"blocked_on":[],"compression_log":[{"action":"auto_compact","summary":"s"}],"compression_log_dropped":2,)"
                R"("criteria":[],"current_step":0,"goal":"","plan":[{"done":true,"label":"p"}],"preserved_refs":["c"],)"
                R"("progress":"","recent_actions":["r"],"scratchpad":""})"));
}

TEST(ContextState, PagingChangesTheDigestNotTheFingerprint) {
  ContextManager m = manager();
  append_measured_message(m.history, tool("c1", "out"), 5);
  const ContextState before = state_of(m);
  // Paging the tool result out changes the rendered form the content digest covers, while the
  // measurement's fingerprint still matches the stored message, which is unchanged.
  m.put_handle("c1", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 5, HandleKind::ToolResult);
  const ContextState after = state_of(m);
  EXPECT_NE(before.history[0].content_digest, after.history[0].content_digest);
  EXPECT_EQ(m.history.measurements[0].fingerprint, message_fingerprint(m.history.messages[0]));
}

// Messages measured by the manager carry the content digest they had when measured; a
// partition read back from a checkpoint carries none. Both must give the same entries,
// before and after a payload handle replaces a tool result.
TEST(ContextState, RememberedDigestsMatchTheDerivedOnes) {
  // A durable content block on the tool result, so the digest path covering it is exercised by
  // both managers.
  CoreMessage durable = tool("c2", "out");
  std::get<ContentPart::ToolResult>(std::get<1>(durable.content.v)[0].v).durable_content =
      types::DurableContent{{types::DurableContentBlock{types::DurableContentBlock::Text{"blk"}}}};
  const std::vector<CoreMessage> history = {
      user("question"),
      parts_msg(MessageRole::User, {text_part("a"), text_part("b")}),
      assistant_calls("calling", {call("c1", "f", R"({"z":1.5,"a":[1,2],"m":{"y":null,"b":true}})")}),
      tool("c1", "result one"),
      durable,
      tool("c3", "third"),
  };
  ContextManager remembered = manager();
  for (const CoreMessage& message : history) note_history_references(remembered, message, 4);
  // The copy keeps token counts and fingerprints but drops the remembered digests, so its entries
  // must be derived from the messages themselves.
  ContextManager derived = remembered;
  derived.history.measurements.clear();
  for (std::size_t i = 0; i < remembered.history.measurements.size(); ++i) {
    TokenMeasurement plain = remembered.history.measurements[i];
    plain.measured = {};
    derived.history.measurements.push_back(std::move(plain));
  }
  // Checks the remembered path is really taken, otherwise both sides would derive and the
  // comparison would prove nothing.
  ASSERT_TRUE(remembered.history.measurements[0].measured.message);
  EXPECT_EQ(state_of(remembered).history, state_of(derived).history);

  // Paged out; the later of two handles of one call id does not count.
  for (ContextManager* m : {&remembered, &derived}) {
    m->put_handle("c1", HandleResidency{HandleResidency::PagedOut{"p1", "d1"}}, 5, HandleKind::ToolResult);
    // An External residency changes the entry too, not only PagedOut.
    m->put_handle("c2", HandleResidency{HandleResidency::External{"p2", "d2", 0}}, 5, HandleKind::ToolResult);
    // A second handle for c3, appended directly after the handle recorded earlier for that call;
    // the check on entry 5 below shows it leaves the c3 tool result's digest as remembered.
    ContextHandle later;
    later.handle_id = 99;
    later.source = "c3";
    later.residency = HandleResidency{HandleResidency::PagedOut{"p3", "d3"}};
    m->handles.push_back(later);
  }
  const ContextState paged = state_of(remembered);
  EXPECT_EQ(paged.history, state_of(derived).history);
  // Entries 3 and 4 are the tool results of c1 and c2, whose handles were replaced; their digests
  // must move away from the remembered ones.
  for (std::size_t i : {3u, 4u})
    EXPECT_NE(paged.history[i].content_digest, remembered.history.measurements[i].measured.content_digest) << i;
  EXPECT_EQ(paged.history[5].content_digest, remembered.history.measurements[5].measured.content_digest);
}

TEST(ContextState, OversizedIntegerIsASerializationError) {
  ContextManager m = manager();
  // 9007199254740992 is 2^53, one past the largest integer both JSON sides represent exactly, so
  // the canonical writer refuses it.
  append_measured_message(m.history, assistant_calls("x", {call("c1", "f", R"({"n":9007199254740992})")}), 5);
  auto r = build_context_state(m);
  ASSERT_FALSE(r.ok());
  const std::string detail =
      "kernel record rejected: integer 9007199254740992 exceeds the cross-language exact-integer range "
      "(±9007199254740991); logical u64 travels as a decimal string";
  EXPECT_EQ(r.error(), (ContextExecutionError{ContextExecutionError::Serialization{detail}}));
  EXPECT_EQ(r.error().display(), "context canonical value could not be serialized: " + detail);
  // The candidate builds the state first, so it inherits the same refusal.
  EXPECT_FALSE(build_context_candidate(m, "op", "s", 0, "p").ok());
}

TEST(ContextState, NestingPastTheCanonicalLimitIsASerializationError) {
  // Arguments sit at level 4 of a message's neutral form: 125 levels of them reach 128.
  for (const std::size_t levels : {125u, 126u}) {
    ContextManager m = manager();
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    append_measured_message(m.history, assistant_calls("x", {call("c1", "f", deep)}), 5);
    // The arguments must have parsed into a JSON tree; a null would never reach the depth check.
    ASSERT_FALSE(m.history.messages[0].tool_calls[0].arguments->is_null());
    auto r = build_context_state(m);
    if (levels == 125) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(),
                "context canonical value could not be serialized: kernel record rejected: value nests deeper than 128");
    }
  }
}

TEST(ContextExecutionError, DisplayTexts) {
  using E = ContextExecutionError;
  // Each error variant and its exact display text, which callers may show or match on.
  const struct {
    E error;
    const char* text;
  } cases[] = {
      {E{E::Serialization{"m"}}, "context canonical value could not be serialized: m"},
      {E{E::DigestMismatch{"state", "a", "b"}}, "context state digest mismatch: expected a, got b"},
      {E{E::UnknownEntry{"x"}}, "context plan references an entry that is not in state: x"},
      {E{E::GenerationMismatch{1, 2}}, "context plan state generation mismatch: expected 1, got 2"},
      {E{E::FieldMismatch{"f"}}, "context execution input field mismatch: f"},
      {E{E::UnsupportedSchema{"s"}}, "unsupported context schema: s"},
      {E{E::Duplicate{"d"}}, "duplicate context entry or selection: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Candidate, FreshManagerAndBudgets) {
  ContextManager m = manager();
  ContextCandidate c = candidate_of(m);
  // The default manager's input budget: its context size with nothing reserved.
  EXPECT_EQ(c.input_budget_tokens, 128000u);
  ASSERT_EQ(c.selections.size(), 1u);
  EXPECT_EQ(c.selections[0], (ContextSelection{c.state.state[0].entry_id, ContextSelectionAction::Omit,
                                               "empty_state_projection"}));
  EXPECT_FALSE(c.cache_prefix);
  EXPECT_EQ(c.pressure_ppm, 0u);
  // The three reserved amounts sum to 129000, more than 128000, so the budget clamps at 0 instead
  // of wrapping.
  m.prompt_budget = {100000, 20000, 9000};
  EXPECT_EQ(candidate_of(m).input_budget_tokens, 0u);
  // The reserved sum itself saturates at the u32 maximum rather than overflowing to a small
  // number.
  m.prompt_budget = {std::numeric_limits<std::uint32_t>::max(), 5, 5};
  EXPECT_EQ(candidate_of(m).input_budget_tokens, 0u) << "the sum saturates";
  m.prompt_budget = {1000, 0, 0};
  // 128000 minus 1000 reserved gives 127000.
  EXPECT_EQ(candidate_of(m).input_budget_tokens, 127000u);
}

TEST(Candidate, Selections) {
  ContextManager m = manager();
  append_measured_message(m.system, system("text"), 2);
  append_measured_message(m.system, parts_msg(MessageRole::System, {text_part("p")}), 2);
  m.upsert_knowledge(std::string("k"), system("kn"), 2, false);
  append_measured_message(m.history, user("h"), 2);
  m.task_state.goal = "g";
  // Two signals, the second empty, so the state partition holds task state, "note" and "".
  m.signals = {"note", ""};
  const ContextCandidate c = candidate_of(m);
  std::vector<std::pair<ContextSelectionAction, std::string>> got;
  for (const auto& s : c.selections) got.emplace_back(s.action, s.reason);
  using A = ContextSelectionAction;
  // Selections follow partition order: system, knowledge, history, state. A system message given
  // as a parts list is omitted as non-text; the empty signal, last in the state partition, is
  // omitted as an empty projection.
  EXPECT_EQ(got, (std::vector<std::pair<A, std::string>>{{A::Include, "stable_partition"},
                                                         {A::Omit, "non_text_system_projection"},
                                                         {A::Include, "stable_partition"},
                                                         {A::Include, "history_rendered"},
                                                         {A::Include, "volatile_state_turn"},
                                                         {A::Include, "volatile_state_turn"},
                                                         {A::Omit, "empty_state_projection"}}));
  for (std::size_t i = 0; i < c.selections.size(); ++i) EXPECT_FALSE(c.selections[i].entry_id.empty());
}

TEST(Candidate, CachePrefix) {
  ContextManager m = manager();
  for (int i = 0; i < 4; ++i) append_measured_message(m.history, user("u" + std::to_string(i)), 1);
  // Freezing the first two history messages yields a cache prefix covering exactly those two
  // entries.
  m.frozen_history_len = 2;
  const auto built = build_context_candidate(m, "op", "s", 0, "p").value();
  ASSERT_TRUE(built.candidate.cache_prefix);
  EXPECT_EQ(built.candidate.cache_prefix->entries, 2u);
  // The prefix digest is over a three-element array whose last element lists the frozen messages
  // in role/content form.
  EXPECT_EQ(built.candidate.cache_prefix->digest,
            sha(R"(["","",[{"content":"u0","role":"user"},{"content":"u1","role":"user"}]])"));
}

TEST(Candidate, Pressure) {
  const struct {
    std::uint32_t max_context;
    std::uint32_t history;
    std::optional<std::uint32_t> observed;
    std::uint32_t ppm;
  } cases[] = {
      {1000, 500, std::nullopt, 500000}, {1000, 5000, std::nullopt, 1000000}, {1000, 500, 250, 250000},
      {0, 500, std::nullopt, 0},         {3, 1, std::nullopt, 333333},        {8, 5, std::nullopt, 625000},
  };
  for (const auto& c : cases) {
    ContextManager m = manager(c.max_context);
    m.history.tokens = c.history;
    m.observed_prompt_tokens = c.observed;
    EXPECT_EQ(pressure_ppm(m, ""), c.ppm) << c.max_context << " " << c.history;
  }
  ContextManager m = manager(1000);
  m.task_state.goal = "g";
  // With a max of 1000, each token of the rendered task-state block adds 1000 ppm.
  EXPECT_EQ(pressure_ppm(m, render_task_state_block(m)),
            m.token_counter().count("[TASK STATE] goal: g") * 1000u);
}

TEST(Candidate, RuntimeInputs) {
  ContextManager m = manager();
  m.upsert_knowledge(std::string("k"), system("kn"), 2, false);
  const std::string base = runtime_of(m);
  const std::string state = state_of(m).digest;

  ContextManager used = m;
  // The use count is a runtime input only; the state digest ignores it.
  used.knowledge.slots[0].use_count = 1;
  EXPECT_NE(runtime_of(used), base);
  EXPECT_EQ(state_of(used).digest, state);

  ContextManager refs = m;
  // Preserved refs are part of the task state and their count is a runtime input, so both digests
  // move.
  refs.task_state.preserved_refs = {"c1"};
  EXPECT_NE(runtime_of(refs), base);
  EXPECT_NE(state_of(refs).digest, state);

  ContextManager sourced = m, unsourced = m;
  sourced.put_handle("", HandleResidency{}, 1, HandleKind::ToolResult);
  unsourced.handles.push_back(ContextHandle{std::nullopt, 0, HandleResidency{}, 1, HandleKind::ToolResult});
  // A handle whose source is the empty string and one with no source write differently, so
  // presence of the source is part of the digest.
  EXPECT_NE(runtime_of(sourced), runtime_of(unsourced));

  ContextManager staged = m;
  // Upserting new content under an existing key changes runtime inputs only; the state keeps the
  // content it had.
  staged.upsert_knowledge(std::string("k"), system("new"), 4, false);
  EXPECT_NE(runtime_of(staged), base);
  EXPECT_EQ(state_of(staged).digest, state) << "staged content is not part of the state";

  // The seven values, for a manager with one handle and one measured message.
  ContextManager small = manager();
  small.put_handle("c1", HandleResidency{HandleResidency::External{"p", "d", 9}}, 3, HandleKind::MemoryPage);
  append_measured_message(small.history, user("h"), 2);
  const std::string fp = message_fingerprint(user("h"));
  // The seven values: handles object, system measurements, history measurements, knowledge slots,
  // reference step, budget-warned flag, preserved-ref count. Keys inside are sorted.
  EXPECT_EQ(runtime_of(small),
            sha(R"([{"handles":[{"id":0,"kind":"memory_page","residency":{"external":{"digest":"d","original_size":9,"payload_ref":"p"}},"source":"c1","tokens":3}]},[],)"
                R"([{"confidence":"high_confidence","fingerprint":")" +
                fp + R"(","source":{"kind":"host_provided"},"tokens":2}],[],0,false,0])"));
}

// A fixed manager renders to a committed candidate: a change to any writer, digest or
// selection rule shows up here.
// The runtime-inputs digest as the canonical encoder gives it over the whole compact text
// (the plain form the kernel's direct writer must match), or the refusal text.
std::string runtime_reference(const ContextManager& m) {
  // Builds compact text with keys out of canonical order (source after tokens), parses it and lets
  // `canonical_json` sort keys and check integer ranges, so the kernel's direct writer is compared
  // against a separate encoding.
  std::string text = "[{\"handles\":[";
  for (std::size_t i = 0; i < m.handles.size(); ++i) {
    const ContextHandle& h = m.handles[i];
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(h.handle_id) + ",\"kind\":\"" + std::string(json::unit_name(h.kind)) +
            "\",\"residency\":" + residency_json(h.residency) + ",\"tokens\":" + std::to_string(h.tokens);
    // `source` is written only when present, matching the distinction checked in RuntimeInputs.
    if (h.source) text += ",\"source\":" + json::write_json(*h.source);
    text += '}';
  }
  text += "]}," + measurement_list_json(m.system.measurements) + ',' + measurement_list_json(m.history.measurements) + ",[";
  for (std::size_t i = 0; i < m.knowledge.slots.size(); ++i) {
    const KnowledgeSlot& s = m.knowledge.slots[i];
    if (i) text += ',';
    // Each knowledge slot as a seven-element array: key or null, pinned, evict-at-boundary, a
    // null, use count, last used step or null, tokens.
    text += "[" + (s.key ? json::write_json(*s.key) : std::string("null")) + (s.pinned ? ",true" : ",false") +
            (s.evict_at_boundary ? ",true," : ",false,") + "null," + std::to_string(s.use_count) + ',' +
            (s.last_used_step ? std::to_string(*s.last_used_step) : std::string("null")) + ',' +
            std::to_string(s.tokens) + ']';
  }
  text += "]," + std::to_string(m.knowledge_reference_step) + (m.knowledge_budget_warned ? ",true," : ",false,") +
          std::to_string(m.task_state.preserved_refs.size()) + ']';
  auto tree = json::parse_json(text);
  EXPECT_TRUE(tree.ok()) << text;
  auto bytes = json::canonical_json(tree.value().root());
  // A refusal is returned with the same prefix the kernel's Serialization message carries, so
  // refusals compare as text just as digests do.
  if (!bytes.ok()) return "kernel record rejected: " + bytes.error().message;
  return sha(bytes.value());
}

TEST(Candidate, RuntimeInputsMatchTheCanonicalEncoder) {
  // One past the exact-integer range; any field holding it must make the digest a refusal.
  const std::uint64_t past_exact = json::kMaxSafeInteger + 1;
  struct Case {
    const char* name;
    std::function<void(ContextManager&)> edit;
  };
  const std::vector<Case> cases = {
      {"empty", [](ContextManager&) {}},
      {"escapes and every residency",
       [](ContextManager& m) {
         // The source holds a quote, a backslash, a non-ASCII letter and a control byte, so both
         // writers' string escaping must agree.
         m.put_handle("c\"1\\\u00e9\x01", HandleResidency{HandleResidency::External{"p", "d", 9}}, 3,
                      HandleKind::ToolResult);
         m.put_handle("c2", HandleResidency{HandleResidency::PagedOut{"p2", "d2"}}, 4, HandleKind::MemoryPage);
         m.put_handle("c3", HandleResidency{}, 5, HandleKind::ToolResult);
         // A handle pushed without a source and with a non-sequential id.
         m.handles.push_back(ContextHandle{std::nullopt, 7, HandleResidency{}, 1, HandleKind::ToolResult});
         append_measured_message(m.system, system("s"), 2);
         for (int i = 0; i < 3; ++i) append_measured_message(m.history, user("h\n" + std::to_string(i)), 2);
         TokenMeasurement native = m.history.measurements[0];
         // A native measurement source with a non-ASCII provider name, next to the host-provided
         // ones.
         native.source = MeasurementSource{MeasurementSource::Native{"prov\u00fc"}};
         native.confidence = MeasurementConfidence::Exact;
         m.history.measurements.set(0, native);
         m.upsert_knowledge(std::string("k\u00e9y"), system("kn"), 2, true);
         m.upsert_knowledge(std::nullopt, system("kn2"), 3, false);
         m.knowledge.slots[0].last_used_step = 4;
         m.knowledge_reference_step = 12;
         m.knowledge_budget_warned = true;
         m.task_state.preserved_refs = {"a", "b"};
       }},
      {"payload size past the exact range",
       [&](ContextManager& m) {
         m.put_handle("c1", HandleResidency{HandleResidency::External{"p", "d", past_exact}}, 3, HandleKind::ToolResult);
       }},
      {"payload size and use count past the exact range",
       [&](ContextManager& m) {
         m.upsert_knowledge(std::string("k"), system("kn"), 2, false);
         // Two fields past the range; the kernel must refuse with the same message as the
         // reference, so it reports the same field first.
         m.knowledge.slots[0].use_count = past_exact + 1;
         m.put_handle("c1", HandleResidency{HandleResidency::External{"p", "d", past_exact}}, 3, HandleKind::ToolResult);
       }},
      {"reference step past the exact range", [&](ContextManager& m) { m.knowledge_reference_step = past_exact; }},
  };
  for (const Case& c : cases) {
    ContextManager m = manager();
    c.edit(m);
    auto r = runtime_inputs_digest(m);
    // On refusal the Serialization message is compared with the reference's refusal text.
    const std::string got = r.ok() ? r.value() : std::get<ContextExecutionError::Serialization>(r.error().v).message;
    EXPECT_EQ(got, runtime_reference(m)) << c.name;
  }
}

// The history without its first message, the other elements and measurements shared.
void drop_history_head(ContextManager& m) {
  // The remaining elements are pushed as the same shared objects, so anything keyed on element
  // identity may still match them after the head is gone.
  CowList<CoreMessage> messages;
  CowList<TokenMeasurement> measurements;
  for (std::size_t i = 1; i < m.history.messages.size(); ++i) messages.push_shared(m.history.messages.shared(i));
  for (std::size_t i = 1; i < m.history.measurements.size(); ++i) measurements.push_shared(m.history.measurements.shared(i));
  m.history.messages = std::move(messages);
  m.history.measurements = std::move(measurements);
}

// One manager through a run of changes keeps the hash states of its runtime-inputs text
// between digests; each digest is still the canonical encoder's over the whole text,
// wherever the change fell (a handle appended at the end of its list, one changed near the
// start, measurements appended, replaced or dropped from the head), and a copy of the
// manager, which starts without the states, digests the same.
TEST(Candidate, RuntimeInputsDigestedAfterEachChangeMatchTheCanonicalEncoder) {
  // Long enough that one appended handle spans more than one stride of kept hash states.
  const std::string long_source(9000, 's');  // past one stride of kept hash states
  struct Case {
    const char* name;
    std::function<void(ContextManager&)> change;
  };
  const Case cases[] = {
      {"nothing yet", [](ContextManager&) {}},
      {"handles and measurements appended",
       [&](ContextManager& m) {
         for (int i = 0; i < 40; ++i) {
           // Forty handles with 300-character sources and forty measurements, so the texts span
           // several kept states and measurement runs.
           m.put_handle("c" + std::to_string(i) + long_source.substr(0, 300), HandleResidency{}, 3, HandleKind::ToolResult);
           append_measured_message(m.history, user("h" + std::to_string(i)), 2);
         }
       }},
      {"the same state again", [](ContextManager&) {}},
      {"a long handle appended", [&](ContextManager& m) { m.put_handle(long_source, HandleResidency{}, 5, HandleKind::ToolResult); }},
      {"the first handle paged out",
       [&](ContextManager& m) {
         // Replacing the first handle changes the text near its start, so hash states kept past
         // that point must not be reused.
         m.put_handle("c0" + long_source.substr(0, 300), HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 3,
                      HandleKind::ToolResult);
       }},
      {"a measurement appended", [](ContextManager& m) { append_measured_message(m.history, user("late"), 4); }},
      {"a measurement inside a written run replaced",
       [](ContextManager& m) {
         // A measurement in the middle of the list, not at its end; `set` replaces the shared
         // element, so a run holding the old element no longer matches it.
         TokenMeasurement t = m.history.measurements[20];
         t.tokens += 7;
         m.history.measurements.set(20, std::move(t));
       }},
      {"the head measurement dropped",
       drop_history_head},
      {"a late knowledge counter", [](ContextManager& m) { m.knowledge_reference_step = 77; }},
      {"every handle dropped", [](ContextManager& m) { m.handles = {}; }},
  };
  // One manager runs through all cases in order, so each digest starts from the states the
  // previous one left.
  ContextManager m = manager();
  for (const Case& c : cases) {
    c.change(m);
    EXPECT_EQ(runtime_of(m), runtime_reference(m)) << c.name;
    const ContextManager copy = m;
    // A copied manager starts with no memo, so kept states are never shared between copies.
    EXPECT_EQ(copy.digest_memo.ptr, nullptr) << c.name;
    // The copy digests from scratch and must agree with the manager that reused its states.
    EXPECT_EQ(runtime_of(copy), runtime_of(m)) << c.name;
  }
}

TEST(Candidate, Golden) {
  // A manager with every partition filled, a paged-out tool result, a frozen prefix and a small
  // context, fixed against the committed written candidate.
  ContextManager m = manager(1000);
  m.task_state.goal = "fix the build";
  m.task_state.plan = {{"read logs", true}, {"patch", false}};
  m.task_state.current_step = 1;
  m.task_state.directives = {"keep tests green"};
  append_measured_message(m.system, system("You are careful."), 5);
  m.upsert_knowledge(std::string("project:ci"), system("CI runs make test."), 6, true);
  note_history_references(m, user("The build fails in src/lib.rs"), 9);
  note_history_references(m, assistant_calls("Reading the log now, then I will patch it.", {call("c1", "read", R"({"path":"build.log","n":1.5})")}), 20);
  note_history_references(m, tool("c1", "error: missing semicolon"), 8);
  note_history_references(m, assistant("Found it."), 4);
  note_history_references(m, user("Go on"), 2);
  m.record_recent_actions({{"read", R"({"path":"build.log"})"}});
  m.push_pending_prompt("[SYSTEM] check the criteria");
  // Paging out c1's result makes history entry 2 a page_out selection in the output.
  m.put_handle("c1", HandleResidency{HandleResidency::PagedOut{"obj://1", "sha256:aa"}}, 8, HandleKind::ToolResult);
  m.frozen_history_len = 2;
  const auto built = build_context_candidate(m, "op-1", "op-1:step:7", 7, "sha256:policy").value();
  // `write_json` of the candidate keeps field order (schema first), not canonical order; the
  // digests inside are canonical.
  EXPECT_EQ(json::write_json(built.candidate),
      R"({"schema":"context/v1","operation_id":"op-1","step_id":"op-1:step:7","input_sequence":7,"state":{"sc)"
      R"(hema":"context/v1","generation":7,"system":[{"entry_id":"system:0:sha256:cabcaa6ad3dc60ed84f68bd44f7)"
      R"(d6b498e01ddedce7d1de1562a6b0ccd3de442","content_digest":"sha256:cabcaa6ad3dc60ed84f68bd44f7d6b498e01)"
      R"(ddedce7d1de1562a6b0ccd3de442","source":"system","ordinal":0}],"knowledge":[{"entry_id":"knowledge:0:)"
      R"(project:ci:sha256:99d851a8b65e79438b02a94a183414d4cd4f54711dcb860c1169c37821447381","content_digest")"
      R"(:"sha256:99d851a8b65e79438b02a94a183414d4cd4f54711dcb860c1169c37821447381","source":"knowledge","ord)"
      R"(inal":0}],"history":[{"entry_id":"history:0:sha256:1a32919c3fe4ea7424073f4e329bdc723cb43f205174b4b8c)"
      R"(0b1e0160b97cac0","content_digest":"sha256:1a32919c3fe4ea7424073f4e329bdc723cb43f205174b4b8c0b1e0160b)"
      R"(97cac0","source":"history","ordinal":0},{"entry_id":"history:1:sha256:599788d6fc16dbbce5d0075cdddb13)"
      R"(45d60775518e18b7d84af334da3f48f43c","content_digest":"sha256:599788d6fc16dbbce5d0075cdddb1345d607755)"
      R"(18e18b7d84af334da3f48f43c","source":"history","ordinal":1},{"entry_id":"history:2:sha256:256ca3f6e00)"
      R"(b35b83b0eab8e3d8be6ca75bcd2a003a308aa967e19d61a5e9aa5","content_digest":"sha256:256ca3f6e00b35b83b0e)"
      R"(ab8e3d8be6ca75bcd2a003a308aa967e19d61a5e9aa5","source":"history","ordinal":2},{"entry_id":"history:3)"
      R"(:sha256:23223f37aaa36c2ec1d58d738fb983dda5ea7209657866caec997d87742be4d2","content_digest":"sha256:2)"
      R"(3223f37aaa36c2ec1d58d738fb983dda5ea7209657866caec997d87742be4d2","source":"history","ordinal":3},{"e)"
      R"(ntry_id":"history:4:sha256:120806aeb26f92a45089a35bd47d4559bcf36d3b18f23dada312c6f2bfd52ac3","conten)"
      R"(t_digest":"sha256:120806aeb26f92a45089a35bd47d4559bcf36d3b18f23dada312c6f2bfd52ac3","source":"histor)"
      R"(y","ordinal":4}],"state":[{"entry_id":"state:task_state:sha256:05e3fde8e1ef293e6ae1805cbcef817331249)"
      R"(d1f09d4e04150fbba9760484385","content_digest":"sha256:05e3fde8e1ef293e6ae1805cbcef817331249d1f09d4e0)"
      R"(4150fbba9760484385","source":"state","ordinal":0},{"entry_id":"signal:0:sha256:f301ac759bf7f1579baf4)"
      R"(10579c4d9cea9edbdb686268f95ab9e393fe651401b","content_digest":"sha256:f301ac759bf7f1579baf410579c4d9)"
      R"(cea9edbdb686268f95ab9e393fe651401b","source":"signal","ordinal":0}],"task_state":"sha256:05e3fde8e1e)"
      R"(f293e6ae1805cbcef817331249d1f09d4e04150fbba9760484385","signals":["sha256:f301ac759bf7f1579baf410579)"
      R"(c4d9cea9edbdb686268f95ab9e393fe651401b"],"digest":"sha256:a84ac04692d38b1948ef8ae18c025a7938e0e76f9e)"
      R"(6a916e41ab4d453100c774"},"runtime_inputs":"sha256:25501a91988b1c2589061db2ef0a5f180a0edc7ea0528b89ab)"
      R"(23a9a2f24b2b16","policy_digest":"sha256:policy","rendered_snapshot":"sha256:a990b2f3a06b18ba2001dbbc)"
      R"(852b701342bea89ef1ff08af2053d2425a5feaa7","selections":[{"entry_id":"system:0:sha256:cabcaa6ad3dc60e)"
      R"(d84f68bd44f7d6b498e01ddedce7d1de1562a6b0ccd3de442","action":"include","reason":"stable_partition"},{)"
      R"("entry_id":"knowledge:0:project:ci:sha256:99d851a8b65e79438b02a94a183414d4cd4f54711dcb860c1169c37821)"
      R"(447381","action":"include","reason":"stable_partition"},{"entry_id":"history:0:sha256:1a32919c3fe4ea)"
      R"(7424073f4e329bdc723cb43f205174b4b8c0b1e0160b97cac0","action":"include","reason":"history_rendered"},)"
      R"({"entry_id":"history:1:sha256:599788d6fc16dbbce5d0075cdddb1345d60775518e18b7d84af334da3f48f43c","act)"
      R"(ion":"include","reason":"history_rendered"},{"entry_id":"history:2:sha256:256ca3f6e00b35b83b0eab8e3d)"
      R"(8be6ca75bcd2a003a308aa967e19d61a5e9aa5","action":"page_out","reason":"history_payload_paged_out"},{")"
      R"(entry_id":"history:3:sha256:23223f37aaa36c2ec1d58d738fb983dda5ea7209657866caec997d87742be4d2","actio)"
      R"(n":"include","reason":"history_rendered"},{"entry_id":"history:4:sha256:120806aeb26f92a45089a35bd47d)"
      R"(4559bcf36d3b18f23dada312c6f2bfd52ac3","action":"include","reason":"history_rendered"},{"entry_id":"s)"
      R"(tate:task_state:sha256:05e3fde8e1ef293e6ae1805cbcef817331249d1f09d4e04150fbba9760484385","action":"i)"
      R"(nclude","reason":"volatile_state_turn"},{"entry_id":"signal:0:sha256:f301ac759bf7f1579baf410579c4d9c)"
      R"(ea9edbdb686268f95ab9e393fe651401b","action":"include","reason":"volatile_state_turn"}],"input_budget)"
      R"(_tokens":1000,"projected_tokens":164,"pressure_ppm":103000,"cache_prefix":{"digest":"sha256:4cb3694b)"
      R"(ed1f56a75d43de0c896819a9e68129a40f52e859fd8c5d0c5dbb3020","entries":2}})");
}

TEST(Candidate, WrittenFormReadsBack) {
  ContextManager m = manager();
  append_measured_message(m.history, user("u"), 1);
  // A zero frozen length gives no cache prefix, which must still round-trip.
  m.frozen_history_len = 0;
  const ContextCandidate c = candidate_of(m);
  auto back = json::from_json<ContextCandidate>(json::write_json(c));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), c);
  // An absent cache prefix is written as an explicit null, not left out.
  EXPECT_NE(json::write_json(c).find("\"cache_prefix\":null"), std::string::npos);
}

}  // namespace
}  // namespace kernel::context

namespace kernel::context {
namespace {

using namespace testing;

// The same manager with none of the forms and renders kept from earlier steps: every
// history and system message a fresh element, every measurement without its memory, as
// a manager read back from a checkpoint holds them.
ContextManager without_kept_forms(const ContextManager& m) {
  // Drops the render memo and rebuilds each partition by copying messages into new elements, so no
  // element is shared with the source; token totals are kept and each measurement loses its
  // remembered form.
  ContextManager c = m;
  c.render_memo.ptr.reset();
  for (MessagePartition* p : {&c.system, &c.history}) {
    MessagePartition fresh;
    fresh.tokens = p->tokens;
    for (std::size_t i = 0; i < p->messages.size(); ++i) fresh.messages.push_back(p->messages[i]);
    for (std::size_t i = 0; i < p->measurements.size(); ++i) {
      TokenMeasurement t = p->measurements[i];
      t.measured = {};
      fresh.measurements.push_back(std::move(t));
    }
    *p = std::move(fresh);
  }
  return c;
}

TEST(KeptForms, AChangedManagerRendersAndWritesAsOneWithoutThem) {
  const std::string big(400, 'x');
  // Three rounds of question, tool call and 400-character tool result, so history has nine
  // messages with call ids c0 to c2.
  auto start = [&] {
    ContextManager m = manager();
    m.task_state.goal = "audit";
    append_measured_message(m.system, system("be brief"), 3);
    for (int i = 0; i < 3; ++i) {
      const std::string id = "c" + std::to_string(i);
      note_history_references(m, user("look " + std::to_string(i)));
      note_history_references(m, assistant_calls(std::string(50, 'n'), {call(id, "lookup", R"({"topic":{"deep":[1,2.5]}})")}));
      note_history_references(m, tool(id, big + std::to_string(i)));
    }
    return m;
  };
  // Returns the tool message at `i` with its output replaced, leaving the stored message
  // untouched.
  auto edited_tool = [&](const ContextManager& m, std::size_t i) {
    CoreMessage e = m.history.messages[i];
    std::get<ContentPart::ToolResult>(std::get<1>(e.content.v)[0].v).output = "[digest of the output]";
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(ContextManager&)> change;
  };
  const Case cases[] = {
      {"nothing", [](ContextManager&) {}},
      {"a message appended", [](ContextManager& m) { note_history_references(m, tool("c9", "late result")); }},
      {"a message edited with its measurement",
       [&](ContextManager& m) {
         m.history.messages.set(2, edited_tool(m, 2));
         set_message_measurement(m.history, 2, 7);
       }},
      {"a message edited, its measurement kept", [&](ContextManager& m) { m.history.messages.set(2, edited_tool(m, 2)); }},
      {"a measurement copied with another count",
       [](ContextManager& m) {
         TokenMeasurement t = m.history.measurements[2];
         t.tokens += 5;
         m.history.measurements.set(2, std::move(t));
       }},
      {"the head dropped, the rest kept",
       drop_history_head},
      {"a payload paged out",
       [](ContextManager& m) { m.put_handle("c0", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 9, HandleKind::ToolResult); }},
      {"a payload collapsed",
       [](ContextManager& m) { m.put_handle("c1", HandleResidency{HandleResidency::Collapsed{}}, 9, HandleKind::ToolResult); }},
      {"a payload external",
       [](ContextManager& m) {
         m.put_handle("c1", HandleResidency{HandleResidency::External{"p", "d", 400}}, 9, HandleKind::ToolResult);
       }},
      {"the goal", [](ContextManager& m) { m.task_state.goal = "ship"; }},
      {"a notice", [](ContextManager& m) { m.push_pending_prompt("[SIGNAL] wake"); }},
      {"knowledge", [](ContextManager& m) { m.upsert_knowledge("ref:x", system("a fact"), 3, false); }},
      {"the frozen prefix", [](ContextManager& m) { m.frozen_history_len = 4; }},
      {"narration kept", [](ContextManager& m) { m.collapse_old_assistant_narration = false; }},
      {"a smaller budget", [](ContextManager& m) { m.max_context_tokens = 400; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextManager m = start();
    // Earlier steps rendered and wrote the state before the change, under two rewrites.
    m.put_handle("c1", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 9, HandleKind::ToolResult);
    ASSERT_TRUE(build_context_candidate(m, "op", "s", 1, "p").ok());
    m.put_handle("c1", HandleResidency{HandleResidency::Resident{}}, 9, HandleKind::ToolResult);
    const auto earlier = build_context_candidate(m, "op", "s", 1, "p");
    ASSERT_TRUE(earlier.ok());
    const std::string earlier_bytes = json::write_json(earlier.value().candidate);
    // The copy shares the kept forms but takes none of the later change.
    const ContextManager copy = m;  // shares everything kept so far
    c.change(m);
    // The manager changed, a copy taken before the change, and the changed one read back
    // with its measurements remembered again all render and write as a manager without
    // anything kept.
    ContextManager restored = without_kept_forms(m);
    // Re-deriving remembered measurements, as after a checkpoint read-back, must not change any
    // result.
    remember_measured_messages(restored.system);
    remember_measured_messages(restored.history);
    // The changed manager, the earlier copy and the restored one must each render and build
    // exactly as a manager with nothing kept.
    for (const ContextManager* now : std::initializer_list<const ContextManager*>{&m, &copy, &restored}) {
      const ContextManager plain = without_kept_forms(*now);
      const RenderedPrompt got = render_prompt(*now, now->input_budget());
      const RenderedPrompt want = render_prompt(plain, plain.input_budget());
      EXPECT_EQ(got, want);
      EXPECT_EQ(rendered_prompt_record(got).value(), rendered_prompt_record(want).value());
      const auto a = build_context_candidate(*now, "op", "s", 2, "p");
      const auto b = build_context_candidate(plain, "op", "s", 2, "p");
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a.value().candidate, b.value().candidate);
    }
    // The earlier step's candidate shares its entries' texts with the messages' forms;
    // building the later ones left it as it was written.
    EXPECT_EQ(json::write_json(earlier.value().candidate), earlier_bytes);
  }
}

// A measurement read back is remembered only where its fingerprint is its message's: a
// stale one keeps being checked, so its count is never taken for the changed message.
TEST(KeptForms, ReadBackMeasurementsAreRememberedWhereTheirFingerprintHolds) {
  MessagePartition p;
  for (const char* text : {"first", "second", "third"}) {
    p.messages.push_back(user(text));
    p.measurements.push_back(make_measurement(user(text), 4));
  }
  // Measurement 1 is made from a different message, so its fingerprint does not match the stored
  // message.
  p.measurements.set(1, make_measurement(user("what the second once was"), 9));
  // Remembers digests only where a measurement's fingerprint equals its message's.
  remember_measured_messages(p);
  const tokenizer::TokenCounter& c = *counter();
  EXPECT_NE(remembered_content_digest(p, 0), nullptr);
  EXPECT_EQ(remembered_content_digest(p, 1), nullptr);
  EXPECT_NE(remembered_content_digest(p, 2), nullptr);
  EXPECT_EQ(*remembered_content_digest(p, 0), message_fingerprint(user("first")));
  EXPECT_EQ(cached_message_tokens(p, 0, c), 4u);
  // With no remembered form the count falls back to an estimate of the current message, never the
  // stale 9.
  EXPECT_EQ(cached_message_tokens(p, 1, c), estimate_message_tokens(c, user("second")));
  // Remembering does not rewrite measurements; the stale count stays in the stored value.
  EXPECT_EQ(p.measurements[1].tokens, 9u) << "the values stay as read";
}

}  // namespace
}  // namespace kernel::context
