/*
 * Declares the JSON shape of every terminal type through describe() overloads looked up by tag.
 * Enums are written as unit strings, records refuse unknown fields, and the terminal itself is
 * tagged by "kind". Two local adapters change how single fields are read. One reads the pace
 * decision through a record whose delay_ms must be a decimal string. The other runs each workflow
 * node id through the branded-id check.
 */
#include "projection/terminal.hpp"

#include "json/write.hpp"
#include "projection/number.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::projection {

using json::field;
using json::Unknown;

namespace {

// The pace decision of an agent terminal: as the loop's own pace decision, with
// "delay_ms" read and written as a decimal string.
struct DecimalPace {
  // These members mirror types::PaceDecision in the same order, so decode can build one field for
  // field.
  types::PaceAction action = types::PaceAction::Continue;
  std::optional<std::uint64_t> delay_ms;
  std::string reason;
  std::optional<std::string> coerced_from;
};

// delay_ms and coerced_from may be absent on read and are left out of the canonical form when
// unset.
const json::RecordMeta& describe(json::Tag<DecimalPace>) {
  using P = DecimalPace;
  static const json::RecordMeta m = json::record<P>(
      "PaceDecision", Unknown::Refuse,
      {field<&P::action>("action"), field<&P::delay_ms, wire::DecU64>("delay_ms").defaulted().omit_in_canonical(),
       field<&P::reason>("reason"), field<&P::coerced_from>("coerced_from").defaulted().omit_in_canonical()});
  return m;
}

struct TerminalPace {
  // The value is decoded into the local record first and then moved into `v`, so `v` changes only
  // on success.
  static json::Res<void> decode(json::Src& s, types::PaceDecision& v) {
    DecimalPace p;
    KTRY_VOID(json::decode(s, p));
    v = types::PaceDecision{p.action, p.delay_ms, std::move(p.reason), std::move(p.coerced_from)};
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // members in byte order when sorted
  static void write(const types::PaceDecision& v, json::Writer& w) {
    // The lambda writes the delay as a decimal string, giving "delay_ms":"2500" rather than a
    // number.
    write_pace_decision(v, w, [](std::uint64_t delay, json::Writer& w) { wire::write_decimal_u64(delay, w.out); });
  }
};

// A workflow outcome's node list: each element read by the node-id rule and texts.
struct NodeIdList {
  static json::Res<void> decode(json::Src& s, std::vector<std::string>& v) {
    std::vector<std::string> out;
    // A null list is refused as not a sequence. Duplicates are kept in their read order.
    KTRY_VOID(json::decode_seq(s, [&](json::Src& e) -> json::Res<void> {
      // Each element must pass the node-id rule, which refuses empty strings, control characters
      // and non-strings.
      KTRY(std::string id, wire::read_branded(e, wire::NodeIdLabel::brand));
      out.push_back(std::move(id));
      return {};
    }));
    // `v` is assigned only after every element has passed, so a failure partway through leaves it
    // untouched.
    v = std::move(out);
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // an array of strings
  static void write(const std::vector<std::string>& v, json::Writer& w) { json::write(v, w); }
};

}  // namespace

// The names are listed in the enumerators' numeric order, from 0 to 6.
const json::UnitsMeta& describe(json::Tag<AgentTermination>) {
  static const json::UnitsMeta m = json::units<AgentTermination>(
      "AgentTermination",
      {"completed", "max_turns", "token_budget", "deadline", "context_overflow", "no_progress", "milestone_exceeded"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<WorkflowOutcomeStatus>) {
  static const json::UnitsMeta m =
      json::units<WorkflowOutcomeStatus>("WorkflowOutcomeStatus", {"completed", "failed", "cancelled"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<KernelFailureCode>) {
  static const json::UnitsMeta m = json::units<KernelFailureCode>(
      "KernelFailureCode", {"provider_recovery_exhausted", "output_recovery_exhausted", "host_effect_failed",
                            "resource_exhausted", "invariant_violated"});
  return m;
}

// The token counts are decimal strings, which keeps the largest u64 inside the canonical writer's
// range. `turns` is a plain integer, and cached_input_tokens is omitted when absent.
const json::RecordMeta& describe(json::Tag<UsageReport>) {
  using U = UsageReport;
  static const json::RecordMeta m = json::record<U>(
      "UsageReport", Unknown::Refuse,
      {field<&U::input_tokens, wire::DecU64>("input_tokens"), field<&U::output_tokens, wire::DecU64>("output_tokens"),
       field<&U::turns>("turns"),
       field<&U::cached_input_tokens, wire::DecU64>("cached_input_tokens").defaulted().omit_in_canonical()});
  return m;
}

// final_message and pace_decision are left out when absent. The pace decision is read and written
// through TerminalPace.
const json::RecordMeta& describe(json::Tag<AgentLoopResult>) {
  using A = AgentLoopResult;
  static const json::RecordMeta m = json::record<A>(
      "LoopResult", Unknown::Refuse,
      {field<&A::termination>("termination"), field<&A::final_message>("final_message").defaulted().omit_in_canonical(),
       field<&A::turns_used>("turns_used"),
       field<&A::pace_decision, TerminalPace>("pace_decision").defaulted().omit_in_canonical()});
  return m;
}

// The workflow id must be a branded workflow id. Empty node lists are left out of both forms, and
// a missing list reads back as empty.
const json::RecordMeta& describe(json::Tag<WorkflowOutcome>) {
  using W = WorkflowOutcome;
  static const json::RecordMeta m = json::record<W>(
      "WorkflowOutcome", Unknown::Refuse,
      {field<&W::workflow_id, wire::AsBranded<wire::WorkflowIdLabel>>("workflow_id"), field<&W::status>("status"),
       field<&W::completed_nodes, NodeIdList>("completed_nodes").defaulted().omit_default(),
       field<&W::failed_nodes, NodeIdList>("failed_nodes").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<KernelFailure>) {
  using F = KernelFailure;
  static const json::RecordMeta m = json::record<F>(
      "KernelFailure", Unknown::Refuse,
      {field<&F::code>("code"), field<&F::message>("message").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<AgentTerminal>) {
  static const json::RecordMeta m = json::record<AgentTerminal>(
      "AgentTerminal", Unknown::Refuse, {field<&AgentTerminal::result>("result"), field<&AgentTerminal::usage>("usage")});
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowTerminal>) {
  static const json::RecordMeta m = json::record<WorkflowTerminal>(
      "WorkflowTerminal", Unknown::Refuse,
      {field<&WorkflowTerminal::outcome>("outcome"), field<&WorkflowTerminal::usage>("usage")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CancelledTerminal>) {
  static const json::RecordMeta m = json::record<CancelledTerminal>(
      "CancelledTerminal", Unknown::Refuse,
      {field<&CancelledTerminal::reason>("reason"), field<&CancelledTerminal::usage>("usage")});
  return m;
}

const json::RecordMeta& describe(json::Tag<FailedTerminal>) {
  static const json::RecordMeta m = json::record<FailedTerminal>(
      "FailedTerminal", Unknown::Refuse,
      {field<&FailedTerminal::failure>("failure"), field<&FailedTerminal::usage>("usage")});
  return m;
}

// The tag names follow the order of the variant's alternatives.
const json::TaggedMeta& describe(json::Tag<KernelTerminal>) {
  static const json::TaggedMeta m =
      json::tagged<&KernelTerminal::v>("KernelTerminal", "kind", {"agent", "workflow", "cancelled", "failed"});
  return m;
}

}  // namespace kernel::projection
