/*
 * Registers how the evolution records map to JSON and builds the canonical text and digest of a
 * context binding. Each describe overload returns a function-local static table, built on first
 * use, naming an enum's wire spellings or a record's members with their JSON keys. The context
 * binding is also written by hand: encode_context_binding emits the whole record, the projection
 * drops the digest and hashes the rest, and evaluation_context_binding_digest stamps that hash
 * back into the record.
 */
#include "evolution/records.hpp"

#include "base/invariant.hpp"
#include "wire/digest.hpp"

namespace kernel::evolution {

// Each listed kind prefixes its detail text; EmptyArtifactSet, and any value outside the listed
// kinds, leaves the switch for a fixed sentence that ignores text_.
std::string EvolutionError::message() const {
  switch (kind_) {
    case Kind::InvalidDigest:
      return "invalid content digest: " + text_;
    case Kind::Serialization:
      return "canonical evolution object could not be serialized: " + text_;
    case Kind::DuplicateArtifact:
      return "duplicate artifact reference: " + text_;
    case Kind::EmptyArtifactSet:
      break;
  }
  return "artifact set must contain at least one artifact";
}

namespace {
using json::field;
// Every record table below passes this, choosing the Skip policy for unknown members.
constexpr json::Unknown kDrop = json::Unknown::Skip;
}  // namespace

const json::UnitsMeta& describe(json::Tag<ArtifactKind>) {
  // The list gives the wire spellings of ArtifactKind; a local static is initialised once, and C++
  // makes that initialisation thread-safe.
  static const json::UnitsMeta m =
      json::units<ArtifactKind>("ArtifactKind", {"runtime", "skill", "prompt", "policy", "toolset", "bundle"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<PromotionOutcome>) {
  static const json::UnitsMeta m = json::units<PromotionOutcome>("PromotionOutcome", {"promote", "reject", "hold"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ArtifactRef>) {
  static const json::RecordMeta m = json::record<ArtifactRef>("ArtifactRef", kDrop, {
      field<&ArtifactRef::kind>("kind"),
      field<&ArtifactRef::digest>("digest"),
  });
  return m;
}

// Each field pairs a member pointer with its JSON key.
const json::RecordMeta& describe(json::Tag<ArtifactManifest>) {
  static const json::RecordMeta m = json::record<ArtifactManifest>("ArtifactManifest", kDrop, {
      field<&ArtifactManifest::kind>("kind"),
      field<&ArtifactManifest::payload_digest>("payload_digest"),
      field<&ArtifactManifest::parents>("parents"),
      field<&ArtifactManifest::toolchain_digest>("toolchain_digest"),
      field<&ArtifactManifest::scope>("scope"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<ArtifactVersion>) {
  static const json::RecordMeta m = json::record<ArtifactVersion>("ArtifactVersion", kDrop, {
      field<&ArtifactVersion::digest>("digest"),
      field<&ArtifactVersion::manifest>("manifest"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<ArtifactSet>) {
  static const json::RecordMeta m = json::record<ArtifactSet>("ArtifactSet", kDrop, {
      field<&ArtifactSet::digest>("digest"),
      field<&ArtifactSet::artifacts>("artifacts"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvolutionProposal>) {
  static const json::RecordMeta m = json::record<EvolutionProposal>("EvolutionProposal", kDrop, {
      field<&EvolutionProposal::digest>("digest"),
      field<&EvolutionProposal::base_artifact_set>("base_artifact_set"),
      field<&EvolutionProposal::candidate_artifact_set>("candidate_artifact_set"),
      field<&EvolutionProposal::objective>("objective"),
      field<&EvolutionProposal::change_manifest>("change_manifest"),
      field<&EvolutionProposal::proposer>("proposer"),
      field<&EvolutionProposal::constraints>("constraints"),
  });
  return m;
}

// The members follow the order encode_context_binding writes them in; only cache_prefix is marked
// defaulted.
const json::RecordMeta& describe(json::Tag<EvaluationContextBinding>) {
  using B = EvaluationContextBinding;
  // `cache_prefix` may be absent, null, or the tenth element of the array form.
  static const json::RecordMeta m = json::record<B>("EvaluationContextBinding", kDrop, {
      field<&B::digest>("digest"),
      field<&B::operation_id>("operation_id"),
      field<&B::execution_input>("execution_input"),
      field<&B::context_state>("context_state"),
      field<&B::context_policy>("context_policy"),
      field<&B::context_plan>("context_plan"),
      field<&B::rendered_snapshot>("rendered_snapshot"),
      field<&B::prompt_measurement>("prompt_measurement"),
      field<&B::provider_route>("provider_route"),
      field<&B::cache_prefix>("cache_prefix").defaulted(),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvaluationRun>) {
  static const json::RecordMeta m = json::record<EvaluationRun>("EvaluationRun", kDrop, {
      field<&EvaluationRun::digest>("digest"),
      field<&EvaluationRun::proposal>("proposal"),
      field<&EvaluationRun::baseline_artifact_set>("baseline_artifact_set"),
      field<&EvaluationRun::candidate_artifact_set>("candidate_artifact_set"),
      field<&EvaluationRun::evaluator>("evaluator"),
      field<&EvaluationRun::dataset>("dataset"),
      field<&EvaluationRun::operation_ids>("operation_ids"),
      field<&EvaluationRun::contexts>("contexts"),
      field<&EvaluationRun::evidence_refs>("evidence_refs"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvaluationMetric>) {
  static const json::RecordMeta m = json::record<EvaluationMetric>("EvaluationMetric", kDrop, {
      field<&EvaluationMetric::name>("name"),
      field<&EvaluationMetric::baseline>("baseline"),
      field<&EvaluationMetric::candidate>("candidate"),
      field<&EvaluationMetric::improved>("improved"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvaluationGate>) {
  static const json::RecordMeta m = json::record<EvaluationGate>("EvaluationGate", kDrop, {
      field<&EvaluationGate::name>("name"),
      field<&EvaluationGate::required>("required"),
      field<&EvaluationGate::passed>("passed"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvaluationFact>) {
  static const json::RecordMeta m = json::record<EvaluationFact>("EvaluationFact", kDrop, {
      field<&EvaluationFact::digest>("digest"),
      field<&EvaluationFact::evaluation>("evaluation"),
      field<&EvaluationFact::metrics>("metrics"),
      field<&EvaluationFact::gates>("gates"),
      field<&EvaluationFact::replay_passed>("replay_passed"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<PromotionDecision>) {
  static const json::RecordMeta m = json::record<PromotionDecision>("PromotionDecision", kDrop, {
      field<&PromotionDecision::digest>("digest"),
      field<&PromotionDecision::proposal>("proposal"),
      field<&PromotionDecision::evaluation_facts>("evaluation_facts"),
      field<&PromotionDecision::policy>("policy"),
      field<&PromotionDecision::outcome>("outcome"),
      field<&PromotionDecision::selected_artifact_set>("selected_artifact_set"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<ActivationBinding>) {
  static const json::RecordMeta m = json::record<ActivationBinding>("ActivationBinding", kDrop, {
      field<&ActivationBinding::digest>("digest"),
      field<&ActivationBinding::operation_id>("operation_id"),
      field<&ActivationBinding::artifact_set>("artifact_set"),
      field<&ActivationBinding::promotion_decision>("promotion_decision"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<EvolutionBundle>) {
  static const json::RecordMeta m = json::record<EvolutionBundle>("EvolutionBundle", kDrop, {
      field<&EvolutionBundle::artifacts>("artifacts"),
      field<&EvolutionBundle::artifact_sets>("artifact_sets"),
      field<&EvolutionBundle::proposals>("proposals"),
      field<&EvolutionBundle::evaluations>("evaluations"),
      field<&EvolutionBundle::facts>("facts"),
      field<&EvolutionBundle::decisions>("decisions"),
      field<&EvolutionBundle::activations>("activations"),
  });
  return m;
}

// Reads one binding through the generic reader for this type.
json::Res<EvaluationContextBinding> EvaluationContextBinding::from_json(json::Reader& r) {
  return json::read_json<EvaluationContextBinding>(r);
}

// Reads a JSON list of bindings with the same generic reader.
json::Res<std::vector<EvaluationContextBinding>> read_context_binding_list(json::Reader& r) {
  return json::read_json<std::vector<EvaluationContextBinding>>(r);
}

namespace {

// Writes "key": followed by the value escaped as a JSON string; the key goes in raw, so it must
// need no escaping, as every literal key passed here does.
void member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  json::write_json_string(value, out);
}

}  // namespace

// Writes the whole binding, digest first, members in a fixed order with no spaces; an absent
// cache_prefix leaves the member out entirely, unlike the projection text, which writes null.
void encode_context_binding(const EvaluationContextBinding& b, std::string& out) {
  out += '{';
  member(out, "digest", b.digest.str());
  out += ',';
  member(out, "operation_id", b.operation_id);
  out += ',';
  member(out, "execution_input", b.execution_input.str());
  out += ',';
  member(out, "context_state", b.context_state.str());
  out += ',';
  member(out, "context_policy", b.context_policy.str());
  out += ',';
  member(out, "context_plan", b.context_plan.str());
  out += ',';
  member(out, "rendered_snapshot", b.rendered_snapshot.str());
  out += ',';
  member(out, "prompt_measurement", b.prompt_measurement.str());
  out += ',';
  member(out, "provider_route", b.provider_route.str());
  // The comma goes inside the branch, so an absent prefix leaves no trailing comma.
  if (b.cache_prefix) {
    out += ',';
    member(out, "cache_prefix", b.cache_prefix->str());
  }
  out += '}';
}

// Copies every member except the digest as text, so the projection hash can't depend on the digest
// it produces; cache_prefix starts empty and is filled only when present.
BindingProjection BindingProjection::of(const EvaluationContextBinding& b) {
  BindingProjection p{b.operation_id,           b.execution_input.str(),   b.context_state.str(),
                      b.context_policy.str(),   b.context_plan.str(),      b.rendered_snapshot.str(),
                      b.prompt_measurement.str(), b.provider_route.str(), std::nullopt};
  if (b.cache_prefix) p.cache_prefix = b.cache_prefix->str();
  return p;
}

base::Result<ContentDigest, EvolutionError> context_binding_projection_digest(const BindingProjection& p) {
  std::string out;
  // Reserves room from an estimate plus the operation id's length; this affects allocation only,
  // never the text.
  out.reserve(720 + p.operation_id.size());
  out += '{';
  member(out, "operation_id", p.operation_id);
  out += ',';
  member(out, "execution_input", p.execution_input);
  out += ',';
  member(out, "context_state", p.context_state);
  out += ',';
  member(out, "context_policy", p.context_policy);
  out += ',';
  member(out, "context_plan", p.context_plan);
  out += ',';
  member(out, "rendered_snapshot", p.rendered_snapshot);
  out += ',';
  member(out, "prompt_measurement", p.prompt_measurement);
  out += ',';
  member(out, "provider_route", p.provider_route);
  // cache_prefix is always written here, as a string or null, so the projection always has the
  // same set of keys.
  out += ",\"cache_prefix\":";
  if (p.cache_prefix)
    json::write_json_string(*p.cache_prefix, out);
  else
    out += "null";
  out += '}';
  // The canonical text is hashed to a digest string and parsed into a ContentDigest; a parse
  // failure comes back as an EvolutionError instead of an abort.
  auto d = ContentDigest::parse(wire::sha256_digest_string(out));
  if (!d.ok()) return base::err(EvolutionError::from(std::move(d).error()));
  return std::move(d).value();
}

// Takes the binding by value, recomputes its digest from the projection and returns it with that
// digest; any digest the input held is ignored and overwritten.
EvaluationContextBinding evaluation_context_binding_digest(EvaluationContextBinding fields) {
  auto d = context_binding_projection_digest(BindingProjection::of(fields));
  // Here a failed digest stops at the assertion instead of being returned.
  KERNEL_ASSERT(d.ok(), "context input projection is canonical");
  fields.digest = std::move(d).value();
  return fields;
}

// Writes only "kind": and the quoted unit name, with no comma or braces around it; the caller
// supplies the separators.
void write_artifact_kind_member(ArtifactKind kind, std::string& out) {
  out += "\"kind\":";
  json::write_json_string(json::unit_name(kind), out);
}

}  // namespace kernel::evolution
