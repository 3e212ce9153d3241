// The transaction part of a checkpoint's logical state, read back from its value tree:
// lifecycle, frozen configuration, root kind and focus, the effects published and
// resolved, the launch tokens minted, the inputs and the cancellation accepted, and the
// terminal. Decoding checks form only; what the values mean is checked by the rebuild.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/resolved.hpp"
#include "effects/effect.hpp"
#include "json/decode.hpp"
#include "projection/planned_step.hpp"
#include "projection/terminal.hpp"
#include "txn/ledger.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"

namespace kernel::txn {
// The ledger's records as the checkpoint carries them ("struct AcceptedInputState", ...).
const json::RecordMeta& describe(json::Tag<AcceptedInput>);
const json::RecordMeta& describe(json::Tag<AcceptedCancellation>);
}  // namespace kernel::txn

namespace kernel::checkpoint {

// An accepted effect outcome, by the id of the effect it resolved.
struct ResolvedEffectState {
  wire::EffectId effect_id;
  wire::Digest outcome_digest;
  wire::InputId input_id;
  std::uint64_t step_seq = 0;
  bool operator==(const ResolvedEffectState&) const = default;
};

// A launch token already minted, with the step that minted it.
struct LaunchTokenState {
  wire::LaunchToken launch_token;
  std::uint64_t step_seq = 0;
  bool operator==(const LaunchTokenState&) const = default;
};

struct TransitionState {
  txn::OperationLifecycle lifecycle = txn::OperationLifecycle::Created;
  config::ResolvedOperationConfig resolved_config;
  std::optional<projection::RootKind> root_kind;
  std::optional<projection::ExecutionFocus> focus;
  std::uint64_t last_observed_at_ms = 0;
  std::vector<effects::KernelEffect> pending_effects;
  std::vector<ResolvedEffectState> resolved_effects;
  std::vector<LaunchTokenState> launch_tokens;
  std::vector<txn::AcceptedInput> accepted_inputs;
  std::optional<txn::AcceptedCancellation> accepted_cancellation;
  std::optional<projection::KernelTerminal> terminal;
  bool operator==(const TransitionState&) const = default;

  static json::Res<TransitionState> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<ResolvedEffectState>);
const json::RecordMeta& describe(json::Tag<LaunchTokenState>);
const json::RecordMeta& describe(json::Tag<TransitionState>);

}  // namespace kernel::checkpoint
