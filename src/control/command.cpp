/*
 * Gives each host control command record its decoding and writing metadata, built once in a
 * function-local static and returned by reference. A record's field list sets both the array
 * positions and the written key order, and every record refuses unknown keys. A defaulted field
 * may be missing; omit_default leaves an empty value unwritten, and omit_in_canonical leaves an
 * absent optional unwritten.
 */
#include "control/command.hpp"

#include "wire/numeric.hpp"

namespace kernel::control {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<CancelReason>) {
  static const json::UnitsMeta m = json::units<CancelReason>("CancelReason", {"user", "deadline", "lease_lost", "host_shutdown"});
  return m;
}

std::string_view cancel_reason_name(CancelReason r) { return json::unit_name(r); }
// On buffered content a one-key object whose value is {} is taken as well as one whose value is
// null.
json::Res<CancelReason> cancel_reason_from_content(const json::Node& n) { return json::from_content<CancelReason>(n); }

// Each element passes the CallId checks, which the tests show refuse empty ids, ids over 256 bytes
// and control characters; order and repeats are kept.
json::Res<std::vector<wire::CallId>> call_id_vec_from_content(const json::Node& n) {
  return json::from_content<std::vector<wire::CallId>>(n);
}

const json::RecordMeta& describe(json::Tag<CancelCommand>) {
  using C = CancelCommand;
  // reason is required; a missing pending_call_ids is empty and an empty list is not written, so
  // {"reason":"user"} comes back unchanged.
  static const json::RecordMeta m = json::record<C>(
      "CancelCommand", Unknown::Refuse, {field<&C::reason>("reason"), field<&C::pending_call_ids>("pending_call_ids").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ForceCompactCommand>) {
  static const json::RecordMeta m = json::record<ForceCompactCommand>("ForceCompactCommand", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<UpdateTaskCommand>) {
  static const json::RecordMeta m =
      json::record<UpdateTaskCommand>("UpdateTaskCommand", Unknown::Refuse, {field<&UpdateTaskCommand::update>("update")});
  return m;
}

const json::RecordMeta& describe(json::Tag<AppendWorkflowNodesCommand>) {
  using C = AppendWorkflowNodesCommand;
  // nodes is required; plan may be missing or null, leaving it absent, and an absent plan is not
  // written.
  static const json::RecordMeta m = json::record<C>(
      "AppendWorkflowNodesCommand", Unknown::Refuse,
      {field<&C::nodes>("nodes"), field<&C::plan>("plan").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<DynamicWorkflowReplayCommand>) {
  using C = DynamicWorkflowReplayCommand;
  // The seven required fields take array positions in this order; termination, last and optional,
  // may be dropped or given as null, so seven or eight elements decode.
  static const json::RecordMeta m = json::record<C>(
      "DynamicWorkflowReplayCommand", Unknown::Refuse,
      {
          field<&C::run_id>("run_id"),
          field<&C::sequence>("sequence"),
          field<&C::node_id>("node_id"),
          field<&C::prompt_fingerprint>("prompt_fingerprint"),
          field<&C::status>("status"),
          field<&C::replay>("replay"),
          field<&C::result_digest>("result_digest"),
          field<&C::termination>("termination").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<CompleteDynamicWorkflowCommand>) {
  static const json::RecordMeta m =
      json::record<CompleteDynamicWorkflowCommand>("CompleteDynamicWorkflowCommand", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<ApplyCapabilityPatchCommand>) {
  static const json::RecordMeta m = json::record<ApplyCapabilityPatchCommand>(
      "ApplyCapabilityPatchCommand", Unknown::Refuse, {field<&ApplyCapabilityPatchCommand::patch>("patch")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ApplyKnowledgeMutationCommand>) {
  static const json::RecordMeta m = json::record<ApplyKnowledgeMutationCommand>(
      "ApplyKnowledgeMutationCommand", Unknown::Refuse, {field<&ApplyKnowledgeMutationCommand::mutation>("mutation")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SeedKnowledgeCommand>) {
  // A missing entries list is empty; null is refused rather than read as empty.
  static const json::RecordMeta m = json::record<SeedKnowledgeCommand>(
      "SeedKnowledgeCommand", Unknown::Refuse, {field<&SeedKnowledgeCommand::entries>("entries").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ApplySkillActivationCommand>) {
  using C = ApplySkillActivationCommand;
  static const json::RecordMeta m = json::record<C>(
      "ApplySkillActivationCommand", Unknown::Refuse,
      {field<&C::activate>("activate").defaulted().omit_default(), field<&C::deactivate>("deactivate").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<UpdateDeadlineCommand>) {
  // DecU64 reads and writes a canonical decimal string, so values past 2^53 keep every digit;
  // missing or null leaves deadline_ms unset.
  static const json::RecordMeta m = json::record<UpdateDeadlineCommand>(
      "UpdateDeadlineCommand", Unknown::Refuse,
      {field<&UpdateDeadlineCommand::deadline_ms, wire::DecU64>("deadline_ms").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<AdmitMemoryWriteCommand>) {
  using C = AdmitMemoryWriteCommand;
  // All three are required; content_bytes must be an integer within u32.
  static const json::RecordMeta m = json::record<C>(
      "AdmitMemoryWriteCommand", Unknown::Refuse,
      {field<&C::record_id>("record_id"), field<&C::name>("name"), field<&C::content_bytes>("content_bytes")});
  return m;
}

}  // namespace kernel::control
