/*
 * Builds the JSON descriptions of the context manager's checkpoint types and rebuilds tool-result
 * parts from stored message bodies. Each description is built once in a function-local static and
 * returned by reference. Every record refuses unknown keys. Marked members may be absent when
 * read, left out while they hold their default, or left out of the canonical form.
 * `ContextVmState::from_value` decodes a whole tree into the state through the generic decoder.
 */
#include "checkpoint/context_vm.hpp"

#include "wire/numeric.hpp"

namespace kernel::checkpoint {

using json::field;
using json::Unknown;

const json::RecordMeta& describe(json::Tag<HandleState>) {
  using R = HandleState;
  static const json::RecordMeta m = json::record<R>(
      "HandleState", Unknown::Refuse,
      {field<&R::handle_id>("handle_id"), field<&R::kind>("kind"), field<&R::residency>("residency"),
       field<&R::payload_ref>("payload_ref").defaulted(), field<&R::digest>("digest").defaulted(),
       field<&R::original_size, wire::DecU64>("original_size").defaulted(), field<&R::tokens>("tokens"),
       field<&R::source>("source").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<PendingPayloadLoadState>) {
  using R = PendingPayloadLoadState;
  static const json::RecordMeta m = json::record<R>(
      "PendingPayloadLoadState", Unknown::Refuse,
      {field<&R::effect_id>("effect_id"), field<&R::handle_id>("handle_id"), field<&R::digest>("digest"),
       field<&R::original_size, wire::DecU64>("original_size").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<SkillLeaseState>) {
  using R = SkillLeaseState;
  static const json::RecordMeta m = json::record<R>(
      "SkillLeaseState", Unknown::Refuse,
      {field<&R::skill>("skill"), field<&R::lease_until_turn>("lease_until_turn").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalToolCall>) {
  using R = LogicalToolCall;
  static const json::RecordMeta m = json::record<R>(
      "LogicalToolCall", Unknown::Refuse,
      {field<&R::call_id>("call_id"), field<&R::name>("name"), field<&R::arguments>("arguments")});
  return m;
}

const json::UnitsMeta& describe(json::Tag<StoredMessagePartition>) {
  // Names go by enum value: "system" for 0 and "history" for 1. Reordering the list would swap the
  // partitions of every stored message.
  static const json::UnitsMeta m = json::units<StoredMessagePartition>("StoredMessagePartition", {"system", "history"});
  return m;
}

const json::RecordMeta& describe(json::Tag<InlineMessageBody>) {
  using R = InlineMessageBody;
  static const json::RecordMeta m = json::record<R>(
      "InlineMessageBody", Unknown::Refuse,
      {field<&R::text>("text"), field<&R::tool_call_id>("tool_call_id").defaulted(),
       field<&R::is_error>("is_error").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ReferencedMessageBody>) {
  using R = ReferencedMessageBody;
  static const json::RecordMeta m = json::record<R>(
      "ReferencedMessageBody", Unknown::Refuse,
      {field<&R::handle_id>("handle_id"), field<&R::digest>("digest"), field<&R::preview>("preview"),
       field<&R::tool_call_id>("tool_call_id").defaulted(), field<&R::is_error>("is_error").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<StructuredMessageBody>) {
  using R = StructuredMessageBody;
  static const json::RecordMeta m = json::record<R>(
      "StructuredMessageBody", Unknown::Refuse,
      {field<&R::durable_content>("durable_content").defaulted().omit_in_canonical(),
       field<&R::durable_tool_results>("durable_tool_results").defaulted().omit_default()});
  return m;
}

const json::TaggedMeta& describe(json::Tag<StoredMessageBody>) {
  // The tag key is "form", and the names follow the variant's alternative order: index 0 is
  // inline, 1 is reference, 2 is structured.
  static const json::TaggedMeta m =
      json::tagged<&StoredMessageBody::v>("StoredMessageBody", "form", {"inline", "reference", "structured"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ExactToolResultState>) {
  using R = ExactToolResultState;
  static const json::RecordMeta m = json::record<R>(
      "ExactToolResultState", Unknown::Refuse,
      {field<&R::call_id>("call_id"), field<&R::output>("output"), field<&R::is_error>("is_error").defaulted(),
       field<&R::durable_content>("durable_content").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<StoredMessageState>) {
  using R = StoredMessageState;
  static const json::RecordMeta m = json::record<R>(
      "StoredMessageState", Unknown::Refuse,
      {field<&R::partition>("partition"), field<&R::role>("role"), field<&R::body>("body"),
       field<&R::tool_calls>("tool_calls").defaulted(), field<&R::tokens>("tokens"),
       field<&R::exact_tool_results>("exact_tool_results").defaulted().omit_default().by_name_only()});
  return m;
}

// For example, blocks [Text "a", Image, Text "b"] give output "ab" and keep all three blocks as
// durable content; non-text blocks add nothing to the output.
types::ContentPart::ToolResult restored_tool_result(const types::DurableToolResult& r) {
  using Block = types::DurableContentBlock;
  std::string output;
  for (const Block& b : r.blocks)
    if (const auto* t = std::get_if<Block::Text>(&b.v)) output += t->text;
  // Plain means exactly one block, and that block is text. A result with no blocks is not plain,
  // so it restores with empty durable content rather than none.
  const bool plain = r.blocks.size() == 1 && std::holds_alternative<Block::Text>(r.blocks[0].v);
  std::optional<types::DurableContent> durable;
  if (!plain) durable = types::DurableContent{r.blocks};
  return types::ContentPart::ToolResult{r.call_id, std::move(output), r.is_error, std::move(durable)};
}

// A reference restores one part only when it names a tool call, and its output is the preview, not
// the full text. An inline body restores nothing, even when it carries a tool call id.
std::vector<types::ContentPart::ToolResult> restored_tool_results(const StoredMessageBody& body) {
  std::vector<types::ContentPart::ToolResult> out;
  if (const auto* ref = std::get_if<ReferencedMessageBody>(&body.v)) {
    if (ref->tool_call_id)
      out.push_back(types::ContentPart::ToolResult{*ref->tool_call_id, ref->preview, ref->is_error, std::nullopt});
  } else if (const auto* s = std::get_if<StructuredMessageBody>(&body.v)) {
    for (const auto& r : s->durable_tool_results) out.push_back(restored_tool_result(r));
  }
  return out;
}

const json::RecordMeta& describe(json::Tag<KnowledgeSlotState>) {
  using R = KnowledgeSlotState;
  static const json::RecordMeta m = json::record<R>(
      "KnowledgeSlotState", Unknown::Refuse,
      {field<&R::key>("key").defaulted(), field<&R::role>("role"), field<&R::body>("body"),
       field<&R::tokens>("tokens"), field<&R::pinned>("pinned"), field<&R::evict_at_boundary>("evict_at_boundary"),
       field<&R::tool_calls>("tool_calls").defaulted(), field<&R::pending>("pending").defaulted().omit_in_canonical(),
       field<&R::use_count>("use_count").defaulted(), field<&R::last_used_step>("last_used_step").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalPlanStep>) {
  using R = LogicalPlanStep;
  static const json::RecordMeta m =
      json::record<R>("LogicalPlanStep", Unknown::Refuse, {field<&R::label>("label"), field<&R::done>("done")});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalCompressionEntry>) {
  using R = LogicalCompressionEntry;
  static const json::RecordMeta m = json::record<R>(
      "LogicalCompressionEntry", Unknown::Refuse, {field<&R::action>("action"), field<&R::summary>("summary")});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalTaskState>) {
  using R = LogicalTaskState;
  static const json::RecordMeta m = json::record<R>(
      "LogicalTaskState", Unknown::Refuse,
      {field<&R::goal>("goal").defaulted(), field<&R::criteria>("criteria").defaulted(),
       field<&R::plan>("plan").defaulted(), field<&R::current_step>("current_step").defaulted(),
       field<&R::progress>("progress").defaulted(), field<&R::scratchpad>("scratchpad").defaulted(),
       field<&R::blocked_on>("blocked_on").defaulted(), field<&R::directives>("directives").defaulted(),
       field<&R::preserved_refs>("preserved_refs").defaulted(),
       field<&R::recent_actions>("recent_actions").defaulted(),
       field<&R::compression_log>("compression_log").defaulted(),
       field<&R::compression_log_dropped, wire::DecU64>("compression_log_dropped").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<PartitionTokenState>) {
  using R = PartitionTokenState;
  static const json::RecordMeta m = json::record<R>(
      "PartitionTokenState", Unknown::Refuse,
      {field<&R::system>("system"), field<&R::knowledge>("knowledge"), field<&R::history>("history")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextVmState>) {
  using R = ContextVmState;
  static const json::RecordMeta m = json::record<R>(
      "ContextVmState", Unknown::Refuse,
      {field<&R::state_generation>("state_generation").defaulted(),
       field<&R::system_measurements>("system_measurements").defaulted(),
       field<&R::history_measurements>("history_measurements").defaulted(),
       field<&R::knowledge_reference_step>("knowledge_reference_step").defaulted(),
       field<&R::knowledge_budget_warned>("knowledge_budget_warned").defaulted(),
       field<&R::handles>("handles").defaulted(),
       field<&R::next_handle_id>("next_handle_id"),
       field<&R::pending_payload_loads>("pending_payload_loads").defaulted(),
       field<&R::active_skills>("active_skills").defaulted(),
       field<&R::knowledge>("knowledge").defaulted(),
       field<&R::signals>("signals").defaulted(),
       field<&R::messages>("messages").defaulted(),
       field<&R::task_state>("task_state"),
       field<&R::partition_tokens>("partition_tokens"),
       field<&R::history_len>("history_len"),
       field<&R::frozen_history_len>("frozen_history_len").defaulted(),
       field<&R::last_activity_ms, wire::DecU64>("last_activity_ms"),
       field<&R::last_compact_ms, wire::DecU64>("last_compact_ms").defaulted(),
       field<&R::sprint>("sprint").defaulted().omit_default().by_name_only(),
       field<&R::observed_prompt_tokens>("observed_prompt_tokens").defaulted().omit_default().by_name_only()});
  return m;
}

json::Res<ContextVmState> ContextVmState::from_value(const json::Node& n) {
  return json::from_value<ContextVmState>(n);
}

}  // namespace kernel::checkpoint
