// Published effects read back: the ten effect kinds with their payloads, and the
// `KernelEffect` envelope (effect id, causing input, effect). A checkpoint's pending
// effects are read from a value tree (`from_value`: the tag only as a string); a planned
// step handed back is read from buffered content (`from_content`: the tag also as its
// code 0..9). Either way the payload is decoded from buffered content.
//
// The `call_provider` payload holds the context room's candidate and rendered context:
// those records are pure data and sit beside the effect records, so the effect reader
// can decode a provider call whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/shared.hpp"
#include "base/variant.hpp"
#include "config/records.hpp"
#include "wire/effect_kind.hpp"
#include "effects/payload.hpp"
#include "json/decode.hpp"
#include "prompt/candidate.hpp"
#include "prompt/rendered_context.hpp"
#include "wire/branded.hpp"

namespace kernel::effects {

using wire::HostEffectKind;
using wire::kHostEffectKindCount;

// The candidate and the rendered prompt are shared, immutable values: the kernel copies
// its state (pending effects included) once per input, whatever the size of the prompt.
struct CallProviderEffect {
  base::Shared<context::ContextCandidate> context_candidate;
  base::Shared<context::RenderedContext> context;
  std::vector<config::ToolSchema> tools;
  bool operator==(const CallProviderEffect&) const = default;
};

struct PersistMemoryEffect {
  config::MemoryAccessBinding binding;
  CanonicalMemoryWrite memory;
  bool operator==(const PersistMemoryEffect&) const = default;
};

struct QueryMemoryEffect {
  config::MemoryAccessBinding binding;
  CanonicalMemoryQuery query;
  std::uint32_t requested_k = 0;
  bool operator==(const QueryMemoryEffect&) const = default;
};

// Tag "kind"; the position of a variant is its kind code, the code of its HostEffectKind.
struct EffectKind {
  std::variant<CallProviderEffect, ExecuteToolsEffect, RequestApprovalEffect, SpawnTasksEffect, PreemptTasksEffect,
               PersistMemoryEffect, QueryMemoryEffect, ArchivePageOutEffect, LoadPayloadEffect, EvaluateMilestoneEffect>
      v;
  bool operator==(const EffectKind&) const = default;

  HostEffectKind kind() const { return static_cast<HostEffectKind>(v.index()); }

  // The kind a wire name gives, or the unknown-variant refusal listing the ten names.
  static json::Res<HostEffectKind> kind_from_str(std::string_view name);
  static json::Res<EffectKind> from_value(const json::Node& n);
  static json::Res<EffectKind> from_content(const json::Node& n);
};

// An effect's position in EffectKind is its kind code: reordering either list fails here
// instead of giving an effect another kind.
static_assert(base::holds_at<decltype(EffectKind::v), CallProviderEffect>(HostEffectKind::CallProvider) &&
              base::holds_at<decltype(EffectKind::v), ExecuteToolsEffect>(HostEffectKind::ExecuteTools) &&
              base::holds_at<decltype(EffectKind::v), RequestApprovalEffect>(HostEffectKind::RequestApproval) &&
              base::holds_at<decltype(EffectKind::v), SpawnTasksEffect>(HostEffectKind::SpawnTasks) &&
              base::holds_at<decltype(EffectKind::v), PreemptTasksEffect>(HostEffectKind::PreemptTasks) &&
              base::holds_at<decltype(EffectKind::v), PersistMemoryEffect>(HostEffectKind::PersistMemory) &&
              base::holds_at<decltype(EffectKind::v), QueryMemoryEffect>(HostEffectKind::QueryMemory) &&
              base::holds_at<decltype(EffectKind::v), ArchivePageOutEffect>(HostEffectKind::ArchivePageOut) &&
              base::holds_at<decltype(EffectKind::v), LoadPayloadEffect>(HostEffectKind::LoadPayload) &&
              base::holds_at<decltype(EffectKind::v), EvaluateMilestoneEffect>(HostEffectKind::EvaluateMilestone));

struct KernelEffect {
  wire::EffectId effect_id;
  wire::InputId causation_input_id;
  EffectKind effect;
  bool operator==(const KernelEffect&) const = default;

  static json::Res<KernelEffect> from_value(const json::Node& n);
  static json::Res<KernelEffect> from_content(const json::Node& n);
  // A JSON array of effects (a planned step's "effects"), in order.
  static json::Res<std::vector<KernelEffect>> list_from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<CallProviderEffect>);
const json::RecordMeta& describe(json::Tag<PersistMemoryEffect>);
const json::RecordMeta& describe(json::Tag<QueryMemoryEffect>);
const json::TaggedMeta& describe(json::Tag<EffectKind>);
const json::RecordMeta& describe(json::Tag<KernelEffect>);

}  // namespace kernel::effects
