// Evolution records: content-addressed artifact versions and sets, proposals, evaluation
// runs with their context bindings, facts, promotion decisions and activations, read
// from JSON text in object or array form. Unknown keys are read and dropped; every field
// is required except a binding's `cache_prefix`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/decode.hpp"
#include "wire/content_digest.hpp"

namespace kernel::evolution {

using wire::ContentDigest;

// The error vocabulary of the evolution records.
class EvolutionError {
 public:
  enum class Kind : std::uint8_t { InvalidDigest, Serialization, DuplicateArtifact, EmptyArtifactSet };

  static EvolutionError invalid_digest(std::string text) { return {Kind::InvalidDigest, std::move(text)}; }
  static EvolutionError from(wire::InvalidContentDigest e) { return invalid_digest(std::move(e.text)); }
  static EvolutionError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static EvolutionError duplicate_artifact(const ContentDigest& d) { return {Kind::DuplicateArtifact, d.str()}; }
  static EvolutionError empty_artifact_set() { return {Kind::EmptyArtifactSet, {}}; }

  Kind kind() const { return kind_; }
  // The display text, with the carried text in place of the placeholder.
  std::string message() const;
  // The JSON reader's custom error carrying the display text.
  json::Error into_de_error() const { return json::Error::custom(message()); }

 private:
  EvolutionError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

enum class ArtifactKind : std::uint8_t { Runtime, Skill, Prompt, Policy, Toolset, Bundle };
enum class PromotionOutcome : std::uint8_t { Promote, Reject, Hold };

struct ArtifactRef {
  ArtifactKind kind{};
  ContentDigest digest;
};

struct ArtifactManifest {
  ArtifactKind kind{};
  ContentDigest payload_digest;
  std::vector<ContentDigest> parents;
  ContentDigest toolchain_digest;
  std::string scope;
};

struct ArtifactVersion {
  ContentDigest digest;
  ArtifactManifest manifest;
};

struct ArtifactSet {
  ContentDigest digest;
  std::vector<ArtifactRef> artifacts;
};

struct EvolutionProposal {
  ContentDigest digest;
  ContentDigest base_artifact_set;
  ContentDigest candidate_artifact_set;
  std::string objective;
  ContentDigest change_manifest;
  std::string proposer;
  std::vector<std::string> constraints;
};

// Ties one operation to the digests of the context one of its provider calls was given.
struct EvaluationContextBinding {
  ContentDigest digest;
  std::string operation_id;
  ContentDigest execution_input;
  ContentDigest context_state;
  ContentDigest context_policy;
  ContentDigest context_plan;
  ContentDigest rendered_snapshot;
  ContentDigest prompt_measurement;
  ContentDigest provider_route;
  std::optional<ContentDigest> cache_prefix;

  // One binding from the reader (object form, or an array of 9 or 10 elements).
  static json::Res<EvaluationContextBinding> from_json(json::Reader& r);
};

struct EvaluationRun {
  ContentDigest digest;
  ContentDigest proposal;
  ContentDigest baseline_artifact_set;
  ContentDigest candidate_artifact_set;
  ContentDigest evaluator;
  ContentDigest dataset;
  std::vector<std::string> operation_ids;
  std::vector<EvaluationContextBinding> contexts;
  std::vector<ContentDigest> evidence_refs;
};

struct EvaluationMetric {
  std::string name;
  std::string baseline;
  std::string candidate;
  bool improved = false;
};

struct EvaluationGate {
  std::string name;
  bool required = false;
  bool passed = false;
};

struct EvaluationFact {
  ContentDigest digest;
  ContentDigest evaluation;
  std::vector<EvaluationMetric> metrics;
  std::vector<EvaluationGate> gates;
  bool replay_passed = false;
};

struct PromotionDecision {
  ContentDigest digest;
  ContentDigest proposal;
  std::vector<ContentDigest> evaluation_facts;
  ContentDigest policy;
  PromotionOutcome outcome{};
  ContentDigest selected_artifact_set;
};

struct ActivationBinding {
  ContentDigest digest;
  std::string operation_id;
  ContentDigest artifact_set;
  ContentDigest promotion_decision;
};

struct EvolutionBundle {
  std::vector<ArtifactVersion> artifacts;
  std::vector<ArtifactSet> artifact_sets;
  std::vector<EvolutionProposal> proposals;
  std::vector<EvaluationRun> evaluations;
  std::vector<EvaluationFact> facts;
  std::vector<PromotionDecision> decisions;
  std::vector<ActivationBinding> activations;
};

const json::UnitsMeta& describe(json::Tag<ArtifactKind>);
const json::UnitsMeta& describe(json::Tag<PromotionOutcome>);
const json::RecordMeta& describe(json::Tag<ArtifactRef>);
const json::RecordMeta& describe(json::Tag<ArtifactManifest>);
const json::RecordMeta& describe(json::Tag<ArtifactVersion>);
const json::RecordMeta& describe(json::Tag<ArtifactSet>);
const json::RecordMeta& describe(json::Tag<EvolutionProposal>);
const json::RecordMeta& describe(json::Tag<EvaluationContextBinding>);
const json::RecordMeta& describe(json::Tag<EvaluationRun>);
const json::RecordMeta& describe(json::Tag<EvaluationMetric>);
const json::RecordMeta& describe(json::Tag<EvaluationGate>);
const json::RecordMeta& describe(json::Tag<EvaluationFact>);
const json::RecordMeta& describe(json::Tag<PromotionDecision>);
const json::RecordMeta& describe(json::Tag<ActivationBinding>);
const json::RecordMeta& describe(json::Tag<EvolutionBundle>);

// A JSON array of bindings, in array order.
json::Res<std::vector<EvaluationContextBinding>> read_context_binding_list(json::Reader& r);

// Appends the binding's compact JSON object: fields in order, `cache_prefix` left out
// when absent.
void encode_context_binding(const EvaluationContextBinding& b, std::string& out);

// The fields a binding's digest covers, borrowed.
struct BindingProjection {
  std::string_view operation_id;
  std::string_view execution_input;
  std::string_view context_state;
  std::string_view context_policy;
  std::string_view context_plan;
  std::string_view rendered_snapshot;
  std::string_view prompt_measurement;
  std::string_view provider_route;
  std::optional<std::string_view> cache_prefix;

  static BindingProjection of(const EvaluationContextBinding& b);
};

// The SHA-256 of the projection's compact JSON, members in field order, an absent
// `cache_prefix` written as null.
base::Result<ContentDigest, EvolutionError> context_binding_projection_digest(const BindingProjection& p);

// The binding built from the fields of a context execution input: `fields` holds them
// (its `digest` is ignored); the result carries its projection digest.
EvaluationContextBinding evaluation_context_binding_digest(EvaluationContextBinding fields);

// Appends the compact JSON member "kind":"<name>" (the comma before it is the caller's).
void write_artifact_kind_member(ArtifactKind kind, std::string& out);

}  // namespace kernel::evolution
