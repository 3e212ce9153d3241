// Context dispatch: what a host may send for one provider call, frozen against the
// context candidate the kernel committed into the `call_provider` effect, and the later
// replay of that evidence.
//
// From the candidate, the digest of the host's provider route and the digest of its
// prompt measurement the derivation builds two self-identifying records, the
// `ContextPlan` (what the call may contain) and the `ContextExecutionInput` (the one
// execution of that plan), binds them in an `EvaluationContextBinding`, and the prepare
// bridge answers the whole `ContextDispatchPreparation` as JSON text. The verify bridge
// rebuilds the preparation from the effect and the recorded route and measurement and
// compares the two by digest. Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/records.hpp"
#include "effects/effect.hpp"
#include "evolution/records.hpp"
#include "json/decode.hpp"
#include "prompt/rendered_context.hpp"

namespace kernel::context {

template <class T>
using DispatchResult = base::Result<T, ContextExecutionError>;

// The host's report of how it measured the prompt it is about to send. The two camel-case
// keys `requestFingerprint` and `inputTokens` are part of the format.
struct ContextPromptMeasurement {
  std::string request_fingerprint;  // a content digest, lower case
  std::uint64_t input_tokens = 0;
  MeasurementSource source;
  MeasurementConfidence confidence = MeasurementConfidence::Exact;
  bool operator==(const ContextPromptMeasurement&) const = default;
};

// What one provider call may contain; `plan_id` is the digest of the plan's canonical
// JSON without `plan_id`.
struct ContextPlan {
  std::string schema = "context/v1";
  std::string plan_id;
  std::string operation_id;
  std::string step_id;
  std::string state_digest;
  std::uint64_t state_generation = 0;
  std::string runtime_inputs;
  std::string policy_digest;
  std::string provider_profile_digest;
  std::vector<std::string> measurement_fingerprints;
  std::vector<ContextSelection> selections;
  std::uint32_t input_budget_tokens = 0;
  std::uint32_t projected_tokens = 0;
  std::uint32_t pressure_ppm = 0;
  std::optional<CachePrefixBoundary> cache_prefix;
  bool operator==(const ContextPlan&) const = default;
};

// The one execution of a plan; `input_digest` is the digest of the input's canonical
// JSON without `input_digest`.
struct ContextExecutionInput {
  std::string schema = "context/v1";
  std::string input_digest;
  std::string operation_id;
  std::string step_id;
  std::uint64_t input_sequence = 0;
  std::string state_digest;
  std::string policy_digest;
  std::string plan_digest;
  std::string rendered_snapshot;
  std::string prompt_measurement;
  std::string provider_route;
  std::optional<CachePrefixBoundary> cache_prefix;
  bool operator==(const ContextExecutionInput&) const = default;
};

// The request of `context_prepare_json`.
struct ContextDispatchRequest {
  effects::CallProviderEffect effect;
  std::string request_fingerprint;  // a content digest, lower case
  json::Json provider_route;        // any JSON value; the check wants a non-empty object
  ContextPromptMeasurement prompt_measurement;
};

// The answer of `context_prepare_json`: the execution evidence of one provider call.
struct ContextDispatchPreparation {
  ContextExecutionInput execution_input;
  ContextPlan plan;
  evolution::EvaluationContextBinding binding;
  ContextState state;
  json::Json provider_route;
  ContextPromptMeasurement prompt_measurement;

  // Compact JSON, members in declared order (not canonical).
  std::string write_json() const;
};

// The request of `context_verify_json`.
struct Request {
  effects::CallProviderEffect effect;
  ContextDispatchPreparation preparation;
};

const json::RecordMeta& describe(json::Tag<ContextPromptMeasurement>);
const json::RecordMeta& describe(json::Tag<ContextPlan>);
const json::RecordMeta& describe(json::Tag<ContextExecutionInput>);
const json::RecordMeta& describe(json::Tag<ContextDispatchRequest>);
const json::RecordMeta& describe(json::Tag<ContextDispatchPreparation>);
const json::RecordMeta& describe(json::Tag<Request>);

// ---- member writers (compact text, declared order) ----
// Each appends "," when `first` is false, then the key and the value, and clears `first`.

void write_cache_prefix_member(const std::optional<CachePrefixBoundary>& b, std::string& out, bool& first);
void write_selections_member(const std::vector<ContextSelection>& s, std::string& out, bool& first);
void write_state_member(const ContextState& s, std::string& out, bool& first);
void write_entry_list_member(std::string_view key, const std::vector<ContextEntryRef>& e, std::string& out,
                             bool& first);

// ---- projections and digests ----

// The canonical bytes of [rendered context value, [tool schema values]]; the rendered
// snapshot of a candidate is their digest. A refusal is the canonical writer's message.
base::Result<std::string, std::string> provider_projection_value(const RenderedContext& context,
                                                                 const std::vector<config::ToolSchema>& tools);
// The canonical bytes of [stable system text, knowledge text, [the given turns]]; a cache
// prefix boundary's digest covers them for the frozen turns.
base::Result<std::string, std::string> cache_prefix_projection(std::string_view system_stable,
                                                               std::string_view system_knowledge,
                                                               std::span<const base::Shared<effects::ProviderMessage>> turns);
// The same two projections from each turn's canonical bytes as already written (a turn
// stands at level 4 in the provider projection, 3 in the cache prefix: bytes within the
// bound at 4 are the same at 3), so a step joins kept bytes instead of writing every turn.
base::Result<std::string, std::string> provider_projection_value(const RenderedContext& context,
                                                                 std::span<const std::string* const> turn_bytes,
                                                                 const std::vector<config::ToolSchema>& tools);
std::string cache_prefix_projection(std::string_view system_stable, std::string_view system_knowledge,
                                    std::span<const std::string* const> turn_bytes);

DispatchResult<std::string> context_plan_digest(const ContextPlan& plan);
DispatchResult<std::string> execution_input_digest(const ContextExecutionInput& input);
DispatchResult<std::string> prompt_measurement_digest(const ContextPromptMeasurement& m);
DispatchResult<std::string> dispatch_preparation_digest(const ContextDispatchPreparation& p);

// ---- derivation and checks ----

DispatchResult<void> check_context_plan(const ContextPlan& plan);
DispatchResult<void> check_plan_against_state(const ContextPlan& plan, const ContextState& state);
DispatchResult<void> check_execution_input(const ContextExecutionInput& input, const ContextPlan& plan);

struct DerivedContext {
  ContextPlan plan;
  ContextExecutionInput input;
};
DispatchResult<DerivedContext> prepare_context_execution(const ContextCandidate& candidate,
                                                         std::string prompt_measurement_digest,
                                                         std::string provider_route_digest);

// The check both bridges run: the effect's prompt, tools and cache prefix against the
// committed candidate, the measurement against the request, the route's form; then the
// derivation, the binding and the copies.
DispatchResult<ContextDispatchPreparation> verify_context_execution(const ContextDispatchRequest& request);

// ---- bridges ----

// The answer text of `context_prepare_json`, or the failure message (reader failures
// with their position, check failures without).
base::Result<std::string, std::string> prepare_context_dispatch(std::string_view request);
// "true", or the failure message.
base::Result<std::string, std::string> verify_context_dispatch(std::string_view request);

}  // namespace kernel::context
