/*
 * Turns a provider-call effect into a context plan and an execution input, digests both, checks
 * them against the context state, and gathers their digests into an evaluation-context binding.
 * `verify_context_execution` drives the flow. It recomputes the rendered snapshot and the
 * cache-prefix digest from the rendered context and compares them with the candidate. It then
 * digests the measurement and the route and hands all of it to `prepare_context_execution`, which
 * fills each record, digests it over its body without the identifying member, and runs the checks
 * with those digests already known. The two text bridges read one JSON request each.
 * `verify_context_dispatch` replays a recorded preparation through the same path and compares the
 * result with the record.
 */
#include "context/dispatch.hpp"

#include <unordered_set>
#include <utility>

#include "base/sha256.hpp"
#include "context/snapshot.hpp"
#include "json/reader.hpp"
#include "wire/content_digest.hpp"

namespace kernel::context {

using json::field;
using json::FieldMeta;
using json::Unknown;

namespace {

// Every candidate, plan, input and state must carry exactly this schema text; any other value is
// refused as UnsupportedSchema before anything else about the record is looked at.
constexpr std::string_view kSchema = "context/v1";

// The binding inside a preparation: read by the binding's own reader rules, written as
// its encoder writes it (`cache_prefix` left out when absent, in the text and in the
// preparation digest alike).
struct BindingCodec {
  static json::Res<void> decode(json::Src& s, evolution::EvaluationContextBinding& v) {
    return json::decode(s, v);
  }
  static void write(const evolution::EvaluationContextBinding& v, json::Writer& w) {
    evolution::encode_context_binding(v, w.out);
  }
};

// The `call_provider` effect as a host passes it: the payload alone, or the payload with
// the `kind` member the planned step publishes beside it. `kind` must name call_provider;
// it takes no position in the array form and no place in the refusal texts.
struct PublishedProviderEffect {
  base::Shared<ContextCandidate> context_candidate;
  base::Shared<RenderedContext> context;
  std::vector<config::ToolSchema> tools;
  // True only once `ProviderKindCodec` has read a `kind` member; left false it is omitted on
  // writing, so a payload-only effect round-trips without `kind`.
  bool kind_named = false;
};

struct ProviderKindCodec {
  static json::Res<void> decode(json::Src& s, bool& v) {
    std::string name;
    KTRY_VOID(json::decode(s, name));
    // An unknown kind name fails at the reader's position; a known kind other than CallProvider is
    // refused, naming the kind found and expecting call_provider.
    auto known = wire::kind_from_str(name);
    if (!known.ok()) return json::fail(s.locate(std::move(known).error()));
    const wire::HostEffectKind kind = known.value();
    if (kind != wire::HostEffectKind::CallProvider)
      return json::fail(s.locate(
          json::Error::invalid_value(json::Found::str(wire::wire_name(kind)), "call_provider")));
    v = true;
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  // Ignores its argument: the only value this member can hold after a read is the one accepted
  // name.
  static void write(bool, json::Writer& w) { w.out += "\"call_provider\""; }
};

const json::RecordMeta& describe(json::Tag<PublishedProviderEffect>) {
  using P = PublishedProviderEffect;
  // Refuse makes any other member fail the read; `tools` may be absent and then reads as empty.
  static const json::RecordMeta m = json::record<P>(
      "CallProviderEffect", Unknown::Refuse,
      {field<&P::context_candidate>("context_candidate"), field<&P::context>("context"),
       field<&P::tools>("tools").defaulted().omit_default(),
       field<&P::kind_named, ProviderKindCodec>("kind").defaulted().omit_default().by_name_only()});
  return m;
}

// The `effect` member of the bridge requests: read as a published effect, written as the
// payload.
struct ProviderEffectCodec {
  static json::Res<void> decode(json::Src& s, effects::CallProviderEffect& v) {
    PublishedProviderEffect published;
    KTRY_VOID(json::decode(s, published));
    // `kind_named` is dropped here, so the payload never records whether the host named the kind.
    v = effects::CallProviderEffect{std::move(published.context_candidate), std::move(published.context),
                                    std::move(published.tools)};
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // members written through the framework
  // Written as the payload type itself, so a written request carries no `kind` member.
  static void write(const effects::CallProviderEffect& v, json::Writer& w) { json::write(v, w); }
};

// With `with_id` false this yields the body whose digest becomes `plan_id`; with it true, the full
// record, with the id second after `schema`.
std::vector<FieldMeta> plan_fields(bool with_id) {
  using P = ContextPlan;
  std::vector<FieldMeta> f{field<&P::schema>("schema")};
  if (with_id) f.push_back(field<&P::plan_id, DigestTextCodec>("plan_id"));
  f.insert(f.end(), {
      field<&P::operation_id>("operation_id"),
      field<&P::step_id>("step_id"),
      field<&P::state_digest, DigestTextCodec>("state_digest"),
      field<&P::state_generation>("state_generation"),
      field<&P::runtime_inputs, DigestTextCodec>("runtime_inputs"),
      field<&P::policy_digest, DigestTextCodec>("policy_digest"),
      field<&P::provider_profile_digest, DigestTextCodec>("provider_profile_digest"),
      field<&P::measurement_fingerprints, DigestTextListCodec>("measurement_fingerprints"),
      field<&P::selections>("selections"),
      field<&P::input_budget_tokens>("input_budget_tokens"),
      field<&P::projected_tokens>("projected_tokens"),
      field<&P::pressure_ppm>("pressure_ppm"),
      field<&P::cache_prefix>("cache_prefix").optional().null_when_absent(),
  });
  return f;
}

std::vector<FieldMeta> input_fields(bool with_id) {
  using I = ContextExecutionInput;
  std::vector<FieldMeta> f{field<&I::schema>("schema")};
  // `input_digest` is left out of the body for the same reason `plan_id` is: a digest cannot cover
  // itself.
  if (with_id) f.push_back(field<&I::input_digest, DigestTextCodec>("input_digest"));
  f.insert(f.end(), {
      field<&I::operation_id>("operation_id"),
      field<&I::step_id>("step_id"),
      field<&I::input_sequence>("input_sequence"),
      field<&I::state_digest, DigestTextCodec>("state_digest"),
      field<&I::policy_digest, DigestTextCodec>("policy_digest"),
      field<&I::plan_digest, DigestTextCodec>("plan_digest"),
      field<&I::rendered_snapshot, DigestTextCodec>("rendered_snapshot"),
      field<&I::prompt_measurement, DigestTextCodec>("prompt_measurement"),
      field<&I::provider_route, DigestTextCodec>("provider_route"),
      field<&I::cache_prefix>("cache_prefix").optional().null_when_absent(),
  });
  return f;
}

// The records without their identifying member: what `plan_id` and `input_digest` cover.
const json::RecordMeta& plan_body() {
  // Built once; because this record omits `plan_id`, the placeholder or stale id in a plan never
  // changes its digest.
  static const json::RecordMeta m = json::record<ContextPlan>("ContextPlan", Unknown::Refuse, plan_fields(false));
  return m;
}
const json::RecordMeta& input_body() {
  static const json::RecordMeta m =
      json::record<ContextExecutionInput>("ContextExecutionInput", Unknown::Refuse, input_fields(false));
  return m;
}

ContextExecutionError serialization(std::string detail) {
  // Every serialization failure in this file reaches callers with this fixed prefix ahead of the
  // writer's or parser's message.
  return ContextExecutionError{ContextExecutionError::Serialization{"kernel record rejected: " + std::move(detail)}};
}
ContextExecutionError field_mismatch(std::string field) {
  return ContextExecutionError{ContextExecutionError::FieldMismatch{std::move(field)}};
}
ContextExecutionError digest_mismatch(std::string subject, std::string expected, std::string actual) {
  return ContextExecutionError{
      ContextExecutionError::DigestMismatch{std::move(subject), std::move(expected), std::move(actual)}};
}
ContextExecutionError unsupported_schema(std::string schema) {
  return ContextExecutionError{ContextExecutionError::UnsupportedSchema{std::move(schema)}};
}
ContextExecutionError duplicate(std::string id) {
  return ContextExecutionError{ContextExecutionError::Duplicate{std::move(id)}};
}

// Every digest text made here has the form `sha256:` followed by the hex digest of the bytes
// given.
std::string digest_of(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// The digest of a record's canonical bytes, written straight in key order.
DispatchResult<std::string> canonical_digest(const json::RecordMeta& m, const void* obj) {
  std::string out;
  json::Writer w{out, true};
  // Keys are written sorted so that the same record always gives the same bytes, whatever the
  // member order in its metadata.
  w.sorted = true;
  json::write_record(m, obj, w);
  // A refusal recorded by the writer while writing becomes a Serialization error instead of a
  // digest of partial text.
  if (w.refusal) return base::err(serialization(std::move(w.refusal->message)));
  return digest_of(out);
}

template <class T>
DispatchResult<std::string> canonical_digest_of(const T& v) {
  // Unlike `canonical_digest`, this covers the full record, identifying members included.
  auto bytes = json::canonical_bytes(v);
  if (!bytes.ok()) return base::err(serialization(std::move(bytes).error().message));
  return digest_of(bytes.value());
}

// A digest text the binding can hold; every digest reaching here was read strictly or
// computed, so a refusal only shows a record built by hand.
DispatchResult<wire::ContentDigest> binding_digest(const std::string& text) {
  auto d = wire::ContentDigest::parse(text);
  // Only a digest text that the wire type refuses to parse ends up here; the parser's message is
  // kept in the error.
  if (!d.ok()) return base::err(serialization("value is not serialisable: " + d.error().message()));
  return std::move(d).value();
}

}  // namespace

// ---- declarations ----

const json::RecordMeta& describe(json::Tag<ContextPromptMeasurement>) {
  using M = ContextPromptMeasurement;
  // These keys are camelCase, unlike the snake_case of the other records here, and they are the
  // names `prompt_measurement_digest` hashes.
  static const json::RecordMeta m = json::record<M>(
      "ContextPromptMeasurement", Unknown::Refuse,
      {field<&M::request_fingerprint, DigestTextCodec>("requestFingerprint"), field<&M::input_tokens>("inputTokens"),
       field<&M::source>("source"), field<&M::confidence>("confidence")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextPlan>) {
  static const json::RecordMeta m = json::record<ContextPlan>("ContextPlan", Unknown::Refuse, plan_fields(true));
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextExecutionInput>) {
  static const json::RecordMeta m =
      json::record<ContextExecutionInput>("ContextExecutionInput", Unknown::Refuse, input_fields(true));
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextDispatchRequest>) {
  using R = ContextDispatchRequest;
  static const json::RecordMeta m = json::record<R>(
      "ContextDispatchRequest", Unknown::Refuse,
      {field<&R::effect, ProviderEffectCodec>("effect"),
       field<&R::request_fingerprint, DigestTextCodec>("request_fingerprint"),
       field<&R::provider_route>("provider_route"), field<&R::prompt_measurement>("prompt_measurement")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextDispatchPreparation>) {
  using P = ContextDispatchPreparation;
  // Members this reader does not know are read and dropped: evidence may carry notes.
  static const json::RecordMeta m = json::record<P>(
      "ContextDispatchPreparation", Unknown::Skip,
      {field<&P::execution_input>("execution_input"), field<&P::plan>("plan"),
       field<&P::binding, BindingCodec>("binding"), field<&P::state>("state"),
       field<&P::provider_route>("provider_route"), field<&P::prompt_measurement>("prompt_measurement")});
  return m;
}

const json::RecordMeta& describe(json::Tag<Request>) {
  static const json::RecordMeta m = json::record<Request>(
      "Request", Unknown::Refuse,
      {field<&Request::effect, ProviderEffectCodec>("effect"), field<&Request::preparation>("preparation")});
  return m;
}

// The text `prepare_context_dispatch` returns on success.
std::string ContextDispatchPreparation::write_json() const { return json::write_json(*this); }

// ---- member writers ----

namespace {
void open_member(std::string_view key, std::string& out, bool& first) {
  // Writes a comma before every member but the first and then clears `first`: two calls give
  // `"a":` and then `,"b":`.
  if (!first) out += ',';
  first = false;
  json::write_json_string(key, out);
  out += ':';
}
}  // namespace

void write_cache_prefix_member(const std::optional<CachePrefixBoundary>& b, std::string& out, bool& first) {
  open_member("cache_prefix", out, first);
  // Null when absent, the same shape the `null_when_absent` fields give for `cache_prefix`.
  if (b)
    out += json::write_json(*b);
  else
    out += "null";
}

void write_selections_member(const std::vector<ContextSelection>& s, std::string& out, bool& first) {
  open_member("selections", out, first);
  out += json::write_json(s);
}

void write_state_member(const ContextState& s, std::string& out, bool& first) {
  open_member("state", out, first);
  out += json::write_json(s);
}

void write_entry_list_member(std::string_view key, const std::vector<ContextEntryRef>& e, std::string& out,
                             bool& first) {
  open_member(key, out, first);
  out += json::write_json(e);
}

// ---- projections and digests ----

base::Result<std::string, std::string> provider_projection_value(const RenderedContext& context,
                                                                 const std::vector<config::ToolSchema>& tools) {
  // The projection is a two-element array, the context and then the tools, both written with
  // sorted keys.
  std::string out = "[";
  json::Writer w{out, true};
  w.sorted = true;
  w.depth = 2;
  json::write(context, w);
  out += ',';
  json::write(tools, w);
  out += ']';
  // The refusal is checked only after both writes; on refusal the partial text is discarded.
  if (w.refusal) return base::err(std::move(w.refusal->message));
  return out;
}

namespace {

// `[stable, knowledge, [` of a cache prefix projection.
void open_cache_prefix(std::string_view system_stable, std::string_view system_knowledge, std::string& out) {
  // Opens `["stable","knowledge",[`; every caller closes it with `]]` after the turns.
  out += '[';
  json::write_json_string(system_stable, out);
  out += ',';
  json::write_json_string(system_knowledge, out);
  out += ",[";
}

// Joins already-encoded JSON values with commas and adds no brackets around them.
void append_joined(std::span<const std::string* const> items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += *items[i];
  }
}

std::size_t joined_size(std::span<const std::string* const> items) {
  std::size_t size = 0;
  // Counts one separator byte per item, one more than joining needs; the sum only sizes a
  // reservation.
  for (const std::string* t : items) size += t->size() + 1;
  return size;
}

}  // namespace

base::Result<std::string, std::string> provider_projection_value(const RenderedContext& context,
                                                                 std::span<const std::string* const> turn_bytes,
                                                                 const std::vector<config::ToolSchema>& tools) {
  // The context is written without its turns, whose member sorts last, and the kept turn
  // bytes join it there.
  RenderedContext shell;
  // Every member but `turns` is copied, so the shell's text ends with a closing brace the turn
  // bytes can be spliced before.
  shell.system_stable = context.system_stable;
  shell.system_knowledge = context.system_knowledge;
  shell.state_turn = context.state_turn;
  shell.frozen_prefix_len = context.frozen_prefix_len;
  std::string out;
  // The 256 bytes are slack for the shell's keys and punctuation beyond the two system texts and
  // the turns.
  out.reserve(context.system_stable.size() + context.system_knowledge.size() + 256 + joined_size(turn_bytes));
  out += '[';
  json::Writer w{out, true};
  w.sorted = true;
  w.depth = 2;
  json::write(shell, w);
  if (!turn_bytes.empty()) {
    out.pop_back();  // the shell's closing brace
    // An empty shell `{}` takes no comma: it becomes `{"turns":[a,b]}` rather than
    // `{,"turns":[a,b]}`.
    if (out.back() != '{') out += ',';
    out += "\"turns\":[";
    append_joined(turn_bytes, out);
    out += "]}";
  }
  // The tools follow the context as the array's second element, as in the other overload.
  out += ',';
  json::write(tools, w);
  out += ']';
  if (w.refusal) return base::err(std::move(w.refusal->message));
  return out;
}

// Writes `[stable, knowledge, [turn, ...]]`, encoding each message itself; any writer refusal
// fails the whole projection.
base::Result<std::string, std::string> cache_prefix_projection(std::string_view system_stable,
                                                               std::string_view system_knowledge,
                                                               std::span<const base::Shared<effects::ProviderMessage>> turns) {
  std::string out;
  open_cache_prefix(system_stable, system_knowledge, out);
  json::Writer w{out, true};
  w.sorted = true;
  w.depth = 3;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) out += ',';
    json::write(turns[i], w);
  }
  out += "]]";
  if (w.refusal) return base::err(std::move(w.refusal->message));
  return out;
}

// Takes turns already encoded, so no writer is involved and this overload has no failure case.
std::string cache_prefix_projection(std::string_view system_stable, std::string_view system_knowledge,
                                    std::span<const std::string* const> turn_bytes) {
  std::string out;
  out.reserve(system_stable.size() + system_knowledge.size() + 16 + joined_size(turn_bytes));
  open_cache_prefix(system_stable, system_knowledge, out);
  append_joined(turn_bytes, out);
  out += "]]";
  return out;
}

// Digested over `plan_body()`, so the stored `plan_id` is excluded from what it identifies.
DispatchResult<std::string> context_plan_digest(const ContextPlan& plan) { return canonical_digest(plan_body(), &plan); }

DispatchResult<std::string> execution_input_digest(const ContextExecutionInput& input) {
  return canonical_digest(input_body(), &input);
}

DispatchResult<std::string> prompt_measurement_digest(const ContextPromptMeasurement& m) {
  return canonical_digest_of(m);
}

// Full-record digest, used only when a replayed preparation differs from the recorded one.
DispatchResult<std::string> dispatch_preparation_digest(const ContextDispatchPreparation& p) {
  return canonical_digest_of(p);
}

// ---- checks ----

namespace {

// The checks of a plan; `known_id` is the plan's digest when the caller has just computed
// it from this very plan (the derivation), so it is not computed twice.
DispatchResult<void> plan_checks(const ContextPlan& plan, const std::string* known_id) {
  // Checks run in a fixed order (schema, identity and pressure, duplicate selections, digest), and
  // the first failure is the one reported.
  if (plan.schema != kSchema) return base::err(unsupported_schema(plan.schema));
  // `pressure_ppm` may not exceed 1'000'000; empty operation or step ids fail together under one
  // field name.
  if (plan.operation_id.empty() || plan.step_id.empty() || plan.pressure_ppm > 1'000'000)
    return base::err(field_mismatch("plan identity or pressure"));
  // The views point into `plan.selections`, which outlives the set; the first repeated entry id is
  // reported.
  std::unordered_set<std::string_view> seen;
  seen.reserve(plan.selections.size());
  for (const ContextSelection& s : plan.selections)
    if (!seen.insert(s.entry_id.str()).second) return base::err(duplicate(s.entry_id));
  std::string id;
  if (known_id) {
    id = *known_id;
  } else {
    KTRY(id, context_plan_digest(plan));
  }
  // The recomputed id is named as expected and the stored one as actual.
  if (id != plan.plan_id) return base::err(digest_mismatch("plan", std::move(id), plan.plan_id));
  return {};
}

DispatchResult<void> plan_state_checks(const ContextPlan& plan, const ContextState& state, const std::string* known_id) {
  if (state.schema != kSchema) return base::err(unsupported_schema(state.schema));
  std::unordered_set<std::string_view> ids;
  // Ids must be unique across all four lists together: an id in both `system` and `history` is a
  // duplicate.
  ids.reserve(state.system.size() + state.knowledge.size() + state.history.size() + state.state.size());
  for (const auto* list : {&state.system, &state.knowledge, &state.history, &state.state})
    for (const ContextEntryRef& e : *list)
      if (!ids.insert(e.entry_id.str()).second) return base::err(duplicate(e.entry_id));
  // The state's own digest is recomputed and must match before the plan is compared with the
  // state.
  KTRY(std::string digest, context_state_record(state));
  if (digest != state.digest) return base::err(digest_mismatch("state", std::move(digest), state.digest));
  // Reported with the state's generation first and the plan's second.
  if (plan.state_generation != state.generation)
    return base::err(ContextExecutionError{ContextExecutionError::GenerationMismatch{state.generation, plan.state_generation}});
  if (plan.state_digest != state.digest) return base::err(digest_mismatch("plan state", state.digest, plan.state_digest));
  // Every selection must name an entry present in one of the state's lists.
  for (const ContextSelection& s : plan.selections)
    if (!ids.contains(s.entry_id.str()))
      return base::err(ContextExecutionError{ContextExecutionError::UnknownEntry{s.entry_id}});
  // The plan's own checks come last, so a state fault is reported before a plan fault.
  return plan_checks(plan, known_id);
}

DispatchResult<void> input_checks(const ContextExecutionInput& input, const ContextPlan& plan,
                                  const std::string* known_plan_id, const std::string* known_input_digest) {
  if (input.schema != kSchema) return base::err(unsupported_schema(input.schema));
  KTRY_VOID(plan_checks(plan, known_plan_id));
  // The route must equal the plan's provider profile digest, and the measurement must be among the
  // plan's measurement fingerprints.
  if (input.provider_route != plan.provider_profile_digest) return base::err(field_mismatch("provider_route"));
  bool measured = false;
  for (const std::string& f : plan.measurement_fingerprints)
    if (f == input.prompt_measurement) {
      measured = true;
      break;
    }
  if (!measured) return base::err(field_mismatch("prompt_measurement"));
  if (input.operation_id != plan.operation_id) return base::err(field_mismatch("operation_id"));
  if (input.step_id != plan.step_id) return base::err(field_mismatch("step_id"));
  if (input.state_digest != plan.state_digest) return base::err(field_mismatch("state_digest"));
  if (input.policy_digest != plan.policy_digest) return base::err(field_mismatch("policy_digest"));
  if (input.cache_prefix != plan.cache_prefix) return base::err(field_mismatch("cache_prefix"));
  // Here the plan's id is the expected value and the input's `plan_digest` the actual one.
  if (input.plan_digest != plan.plan_id) return base::err(digest_mismatch("input plan", plan.plan_id, input.plan_digest));
  std::string digest;
  if (known_input_digest) {
    digest = *known_input_digest;
  } else {
    KTRY(digest, execution_input_digest(input));
  }
  if (digest != input.input_digest)
    return base::err(digest_mismatch("execution input", std::move(digest), input.input_digest));
  return {};
}

}  // namespace

// The public checks pass no known digests, so each recomputes the digests it compares.
DispatchResult<void> check_context_plan(const ContextPlan& plan) { return plan_checks(plan, nullptr); }

DispatchResult<void> check_plan_against_state(const ContextPlan& plan, const ContextState& state) {
  return plan_state_checks(plan, state, nullptr);
}

DispatchResult<void> check_execution_input(const ContextExecutionInput& input, const ContextPlan& plan) {
  return input_checks(input, plan, nullptr, nullptr);
}

// ---- derivation ----

DispatchResult<DerivedContext> prepare_context_execution(const ContextCandidate& candidate,
                                                         std::string prompt_measurement_digest,
                                                         std::string provider_route_digest) {
  if (candidate.schema != kSchema) return base::err(unsupported_schema(candidate.schema));
  DerivedContext d;
  ContextPlan& plan = d.plan;
  plan.schema = std::string(kSchema);
  // Only a value to fill the member: `plan_body()` leaves `plan_id` out, so this text never enters
  // the digest that replaces it.
  plan.plan_id = digest_of("context-plan-placeholder");
  plan.operation_id = candidate.operation_id;
  plan.step_id = candidate.step_id;
  plan.state_digest = candidate.state.digest;
  plan.state_generation = candidate.state.generation;
  plan.runtime_inputs = candidate.runtime_inputs;
  plan.policy_digest = candidate.policy_digest;
  plan.provider_profile_digest = provider_route_digest;
  // The derived plan lists exactly one fingerprint, the measurement this dispatch was prepared
  // with.
  plan.measurement_fingerprints = {prompt_measurement_digest};
  plan.selections = candidate.selections;
  plan.input_budget_tokens = candidate.input_budget_tokens;
  plan.projected_tokens = candidate.projected_tokens;
  plan.pressure_ppm = candidate.pressure_ppm;
  plan.cache_prefix = candidate.cache_prefix;
  // On success the computed digest replaces the placeholder; on failure the error returns at once.
  KTRY(plan.plan_id, context_plan_digest(plan));
  // The plan and the input were just digested; their checks compare those digests.
  const std::string plan_id = plan.plan_id;
  // The candidate's state is checked in full; only the plan digest is reused, not recomputed.
  KTRY_VOID(plan_state_checks(plan, candidate.state, &plan_id));

  ContextExecutionInput& input = d.input;
  input.schema = std::string(kSchema);
  input.input_digest = digest_of("context-input-placeholder");
  input.operation_id = candidate.operation_id;
  input.step_id = candidate.step_id;
  input.input_sequence = candidate.input_sequence;
  input.state_digest = candidate.state.digest;
  input.policy_digest = plan.policy_digest;
  input.plan_digest = plan.plan_id;
  input.rendered_snapshot = candidate.rendered_snapshot;
  // Moving is fine here: the plan already holds its own copy in `measurement_fingerprints`.
  input.prompt_measurement = std::move(prompt_measurement_digest);
  input.provider_route = std::move(provider_route_digest);
  input.cache_prefix = plan.cache_prefix;
  KTRY(input.input_digest, execution_input_digest(input));
  const std::string input_digest = input.input_digest;
  // `input_checks` reruns the plan checks too, with both digests already known, so nothing is
  // digested twice.
  KTRY_VOID(input_checks(input, plan, &plan_id, &input_digest));
  return d;
}

DispatchResult<ContextDispatchPreparation> verify_context_execution(const ContextDispatchRequest& request) {
  const ContextCandidate& candidate = *request.effect.context_candidate;
  const RenderedContext& rendered = *request.effect.context;

  // The snapshot is recomputed from the context and tools actually sent and must equal the
  // candidate's `rendered_snapshot`.
  auto projection = provider_projection_value(rendered, request.effect.tools);
  if (!projection.ok()) return base::err(serialization(std::move(projection).error()));
  std::string snapshot = digest_of(projection.value());
  if (snapshot != candidate.rendered_snapshot)
    return base::err(digest_mismatch("provider projection", candidate.rendered_snapshot, std::move(snapshot)));

  // The measurement must describe the same request fingerprint that the dispatch request carries.
  if (request.prompt_measurement.request_fingerprint != request.request_fingerprint)
    return base::err(field_mismatch("measurement request fingerprint"));

  // With `frozen_prefix_len` at 3 and five turns, the first three turns are projected and
  // digested, and the candidate's `cache_prefix` must record 3 entries and that digest; a length
  // of 0 still requires a prefix record.
  if (rendered.frozen_prefix_len) {
    const std::uint32_t n = *rendered.frozen_prefix_len;
    if (n > rendered.turns.size()) return base::err(field_mismatch("cache prefix boundary"));
    auto prefix = cache_prefix_projection(rendered.system_stable, rendered.system_knowledge,
                                          std::span<const base::Shared<effects::ProviderMessage>>(rendered.turns.data(), n));
    if (!prefix.ok()) return base::err(serialization(std::move(prefix).error()));
    const std::string digest = digest_of(prefix.value());
    if (!candidate.cache_prefix || candidate.cache_prefix->entries != n || candidate.cache_prefix->digest != digest)
      return base::err(field_mismatch("cache_prefix"));
  } else if (candidate.cache_prefix) {
    return base::err(field_mismatch("cache_prefix"));
  }

  const json::Node& route = request.provider_route.root();
  // The route must be a non-empty JSON object; its digest becomes both the plan's provider profile
  // and the input's route.
  if (route.kind != json::Kind::Map || route.len == 0) return base::err(field_mismatch("provider_route"));

  KTRY(std::string measurement, prompt_measurement_digest(request.prompt_measurement));
  KTRY(std::string route_digest, message_digest_record(route));
  KTRY(DerivedContext derived, prepare_context_execution(candidate, std::move(measurement), std::move(route_digest)));

  const ContextExecutionInput& input = derived.input;
  // Each input digest text is parsed into the binding's digest type; `cache_prefix` is bound only
  // when the input has one.
  evolution::EvaluationContextBinding fields;
  fields.operation_id = input.operation_id;
  KTRY(fields.execution_input, binding_digest(input.input_digest));
  KTRY(fields.context_state, binding_digest(input.state_digest));
  KTRY(fields.context_policy, binding_digest(input.policy_digest));
  KTRY(fields.context_plan, binding_digest(input.plan_digest));
  KTRY(fields.rendered_snapshot, binding_digest(input.rendered_snapshot));
  KTRY(fields.prompt_measurement, binding_digest(input.prompt_measurement));
  KTRY(fields.provider_route, binding_digest(input.provider_route));
  if (input.cache_prefix) {
    KTRY(fields.cache_prefix, binding_digest(input.cache_prefix->digest));
  }

  ContextDispatchPreparation p;
  p.binding = evolution::evaluation_context_binding_digest(std::move(fields));
  p.execution_input = std::move(derived.input);
  p.plan = std::move(derived.plan);
  // The state comes from the candidate, while the route and measurement are the request's own
  // values.
  p.state = candidate.state;
  p.provider_route = request.provider_route;
  p.prompt_measurement = request.prompt_measurement;
  return p;
}

// ---- bridges ----

namespace {

// Reads the whole text as one T: the nesting limit covers every member, dropped ones too.
template <class T>
base::Result<T, std::string> read_request(std::string_view text) {
  // The arena starts in this stack buffer; a value is returned only if `finish()` also succeeds
  // after the read.
  alignas(16) char initial[4096];
  json::Arena arena(initial, sizeof initial);
  json::Reader r(text, arena);
  r.limit_skipped(true);
  auto v = json::read_json<T>(r);
  if (!v.ok()) return base::err(v.error().text());
  auto end = r.finish();
  if (!end.ok()) return base::err(end.error().text());
  return std::move(v).value();
}

// Records are compared member by member; the binding is compared by its encoded bytes.
bool same_preparation(const ContextDispatchPreparation& a, const ContextDispatchPreparation& b) {
  if (!(a.execution_input == b.execution_input && a.plan == b.plan && a.state == b.state &&
        a.provider_route == b.provider_route && a.prompt_measurement == b.prompt_measurement))
    return false;
  std::string x, y;
  evolution::encode_context_binding(a.binding, x);
  evolution::encode_context_binding(b.binding, y);
  return x == y;
}

}  // namespace

// Request text in, preparation JSON out; every failure is turned into its display text.
base::Result<std::string, std::string> prepare_context_dispatch(std::string_view text) {
  auto request = read_request<ContextDispatchRequest>(text);
  if (!request.ok()) return base::err(std::move(request).error());
  auto prepared = verify_context_execution(request.value());
  if (!prepared.ok()) return base::err(prepared.error().display());
  return prepared.value().write_json();
}

base::Result<std::string, std::string> verify_context_dispatch(std::string_view text) {
  auto decoded = read_request<Request>(text);
  if (!decoded.ok()) return base::err(std::move(decoded).error());
  Request& r = decoded.value();
  ContextDispatchRequest replay;
  replay.effect = r.effect;
  // The fingerprint is taken from the recorded measurement, so the replay's fingerprint check
  // compares that measurement with itself.
  replay.request_fingerprint = r.preparation.prompt_measurement.request_fingerprint;
  replay.provider_route = r.preparation.provider_route;
  replay.prompt_measurement = r.preparation.prompt_measurement;
  auto replayed = verify_context_execution(replay);
  if (!replayed.ok()) return base::err(replayed.error().display());
  // Equal records have equal digests: the two canonical encodings are needed only to
  // name a difference (or a recorded member canonical JSON refuses).
  if (same_preparation(replayed.value(), r.preparation)) return std::string("true");
  auto expected = dispatch_preparation_digest(replayed.value());
  if (!expected.ok()) return base::err(expected.error().display());
  auto recorded = dispatch_preparation_digest(r.preparation);
  if (!recorded.ok()) return base::err(recorded.error().display());
  // Records that differ member by member but share a canonical digest are still accepted as true.
  if (expected.value() != recorded.value())
    return base::err(digest_mismatch("replayed context execution", expected.value(), recorded.value()).display());
  return std::string("true");
}

}  // namespace kernel::context
