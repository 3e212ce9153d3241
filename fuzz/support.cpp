/*
 * Builds four kernels once per process by driving a scripted host through configure, start and a
 * model reply that asks for a tool, then checks the contracts the targets rely on. check_prepare
 * works on copies of a given kernel: one twin commits and then takes a re-delivery, the other
 * aborts and prepares again, and strict replay of the journal must rebuild the committed one.
 * check_restore, check_same_answer and check_text_function each compare two answers to one input.
 * Every failure goes through contract_broken. The reseal helpers recompute digests over canonical
 * JSON, so changed records and checkpoints get past their digest checks.
 */
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "checkpoint/replay.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "base/base64.hpp"
#include "wire/digest.hpp"
#include "wire/record.hpp"

namespace kernel::fuzz {
namespace {

// Configures the operation with the host effects it supports and a single tool, lookup, which is
// the name the tool call in kToolReply uses.
constexpr std::string_view kConfigure =
    R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools","load_payload"]},)"
    R"("tool_catalog":[{"name":"lookup","description":"Look a fact up.","parameters":{"type":"object","properties":{"topic":{"type":"string"}}}}],)"
    R"("feature_policy":{"stable_core_tool_ids":["lookup"]}}})";
// Starts an agent root, and build_stages requires it to publish a model call; kToolReply then
// resolves the id of that call.
constexpr std::string_view kStart =
    R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Find the boiling point of water."}},"initial_context":{}})";
// A completed provider outcome that stops for tool_use with one call to lookup; build_stages
// requires that resolving the model call with it publishes a tool batch.
constexpr std::string_view kToolReply =
    R"({"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","stop_reason":"tool_use",)"
    R"("message":{"role":"assistant","content":"Let me check.","tool_calls":[{"call_id":"call-1","name":"lookup","arguments":{"topic":"water"}}]}}}})";

// Collects the effect_id of each element of the pending-effects array, in the order the kernel
// wrote them. An element without a string effect_id is skipped, and text that does not parse
// aborts.
std::vector<std::string> pending_ids(const txn::CanonicalKernel& kernel) {
  const std::string text = kernel.pending_effects_json();
  json::Arena arena;
  auto tree = json::parse(text, arena);
  if (!tree.ok()) contract_broken("pending_effects_json is not JSON", text);
  std::vector<std::string> ids;
  for (const json::Node& effect : tree.value().seq())
    if (const json::Node* id = effect.find("effect_id"); id != nullptr && id->kind == json::Kind::Str)
      ids.emplace_back(id->str());
  return ids;
}

// Sends one input through prepare and commit; the scripted host expects both to succeed.
void send(Stage& s, std::string_view payload) {
  // The pre-increment makes the first id in-1 and keeps s.inputs equal to the number of inputs
  // sent, which lets targets form the next fresh id as inputs + 1.
  const std::string text = envelope("in-" + std::to_string(++s.inputs), payload);
  txn::PrepareOutcome p = s.kernel.prepare(text);
  if (p.status != txn::PrepareOutcome::Status::Prepared)
    contract_broken("the scripted host's input was not prepared", p.fault ? p.fault->message : text);
  auto c = s.kernel.commit(*p.prepare_token, *p.record_digest);
  if (!c.ok()) contract_broken("the scripted host's input did not commit", c.error().text());
  // The records and pending ids are updated only after a successful commit, so a Stage holds the
  // journal and the pending list of its own kernel.
  s.records.push_back(*p.record_bytes);
  s.pending = pending_ids(s.kernel);
}

// Each push_back copies the stage as it stands, kernel included, so the entries are separate
// snapshots: new, configured, model (after start) and tools (after the model's reply); later sends
// change only the local s.
std::vector<Stage> build_stages() {
  std::vector<Stage> out;
  Stage s;
  s.name = "new";
  out.push_back(s);
  send(s, kConfigure);
  s.name = "configured";
  out.push_back(s);
  send(s, kStart);
  s.name = "model";
  out.push_back(s);
  if (s.pending.empty()) contract_broken("the started agent published no model call");
  // Resolves the first pending id, which at this point must be the model call; after this send,
  // pending must hold the ids of the tool batch.
  send(s, std::string(R"({"kind":"resolve_effect","effect_id":")") + s.pending.front() + R"(","outcome":)" +
              std::string(kToolReply) + "}");
  s.name = "tools";
  if (s.pending.empty()) contract_broken("the model's tool call published no tool batch");
  out.push_back(s);
  return out;
}

}  // namespace

// The detail is cut at 2000 bytes so a large input or checkpoint does not flood stderr; %.*s
// prints the views without needing a terminator.
void contract_broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "contract broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

// A function-local static, so the first call builds the stages and every later call shares the
// same snapshots.
const std::vector<Stage>& stages() {
  static const std::vector<Stage> all = build_stages();
  return all;
}

// A linear search by name; an unknown name aborts through the noreturn contract_broken, so nothing
// needs to be returned after the loop.
const Stage& stage(std::string_view name) {
  for (const Stage& s : stages())
    if (s.name == name) return s;
  contract_broken("no such stage", name);
}

// The input id goes in without escaping, and the time is fixed at "1000". For example,
// envelope("in-3", "{}") gives
// {"operation_id":"op","input_id":"in-3","observed_at_ms":"1000","input":{}}.
std::string envelope(std::string_view input_id, std::string_view payload_json) {
  std::string out = R"({"operation_id":"op","input_id":")";
  out += input_id;
  out += R"(","observed_at_ms":"1000","input":)";
  out += payload_json;
  out += '}';
  return out;
}

// `kernel` itself is never changed: a and b are copies, so the shared stage kernels stay as they
// were built. Twin a commits and then receives the re-delivery; twin b aborts and then prepares
// again.
void check_prepare(const txn::CanonicalKernel& kernel, const std::vector<std::string>& records, std::string_view text) {
  txn::CanonicalKernel a = kernel;
  txn::CanonicalKernel b = kernel;
  txn::PrepareOutcome pa = a.prepare(text);
  txn::PrepareOutcome pb = b.prepare(text);
  // Two fresh copies must agree, so prepare may depend only on the kernel's state and the text.
  if (pa.status != pb.status || pa.record_bytes != pb.record_bytes || pa.planned_step_json != pb.planned_step_json ||
      pa.fault != pb.fault)
    contract_broken("prepare answered the same input two ways", text);
  if (pa.status != txn::PrepareOutcome::Status::Prepared) {
    // The check uses operator== against the original, so a refusal or replay must leave no trace,
    // not just unchanged faces.
    if (!(a == kernel)) contract_broken("a refused or replayed input changed the kernel", text);
    return;
  }
  if (!pa.record_bytes || !pa.record_digest || !pa.prepare_token)
    contract_broken("a prepared input has no record", text);
  auto record = wire::RecordProjection::decode(*pa.record_bytes);
  if (!record.ok()) contract_broken("the kernel's own record does not read back", *pa.record_bytes);
  // An empty journal means this is the first record, which must carry no previous digest, and any
  // later record must carry one; only whether the digest is present is checked, not its value.
  if (record.value().previous_record_digest.has_value() != !records.empty())
    contract_broken("the record does not chain to the journal head", *pa.record_bytes);
  // The kernel's own planned step reads back through both planned-step faces.
  for (auto face : {&txn::project_planned_step_json, &txn::published_effects_manifest_json})
    if (auto read = face(*pa.planned_step_json); !read.ok())
      contract_broken("the kernel's own planned step is refused by a planned-step face", read.error());
  // Commit uses a's token and digest; b's token is kept for the abort below.
  auto committed = a.commit(*pa.prepare_token, *pa.record_digest);
  if (!committed.ok()) contract_broken("a prepared input did not commit", committed.error().text());
  // The aborted twin is back where it started (only the prepare count moves on, so
  // tokens stay unique): the same input prepares the same record again.
  if (auto aborted = b.abort(*pb.prepare_token); !aborted.ok())
    contract_broken("abort of a prepared input was refused", aborted.error().text());
  // Abort is checked by comparing three faces rather than the whole kernel, since the prepare
  // count has moved on.
  if (b.projection_json() != kernel.projection_json() || b.pending_effects_json() != kernel.pending_effects_json() ||
      b.lifecycle() != kernel.lifecycle())
    contract_broken("abort did not put the kernel's faces back", text);
  // b sees `text` as a fresh input again, so its record and planned step must match a's byte for
  // byte.
  txn::PrepareOutcome again = b.prepare(text);
  if (again.record_bytes != pa.record_bytes || again.planned_step_json != pa.planned_step_json)
    contract_broken("after abort the same input prepared a different record", text);

  // A re-delivery of the committed input is answered from the journal and moves nothing.
  const txn::CanonicalKernel after_commit = a;
  // a has already committed this input id, so prepare must answer Replayed with the same record
  // bytes, and the snapshot taken above must still equal a.
  txn::PrepareOutcome redelivered = a.prepare(text);
  if (redelivered.status != txn::PrepareOutcome::Status::Replayed || redelivered.record_bytes != pa.record_bytes)
    contract_broken("a re-delivered input was not answered with its record", text);
  if (!(a == after_commit)) contract_broken("a re-delivered input changed the kernel", text);

  // The stage's records plus the new record make up the journal a host would hold after this
  // commit; restoring with no checkpoint rebuilds the kernel from the journal alone.
  std::vector<std::string> journal = records;
  journal.push_back(*pa.record_bytes);
  txn::CanonicalKernel restored;
  auto cost = checkpoint::restore_kernel(restored, std::nullopt, journal);
  if (!cost.ok()) contract_broken("strict replay refused the kernel's own journal", cost.error().message);
  if (restored.projection_json() != a.projection_json() || restored.pending_effects_json() != a.pending_effects_json() ||
      restored.lifecycle() != a.lifecycle())
    contract_broken("strict replay rebuilt a different kernel", text);
}

void check_restore(const std::optional<std::string>& checkpoint, const std::vector<std::string>& records) {
  const txn::CanonicalKernel untouched;
  txn::CanonicalKernel a;
  auto first = checkpoint::restore_kernel(a, checkpoint, records);
  // The tools stage is the deepest scripted state, with an operation running and effects pending;
  // busy is a copy so the shared stage stays unchanged.
  const txn::CanonicalKernel& running = stage("tools").kernel;
  txn::CanonicalKernel busy = running;
  auto into_busy = checkpoint::restore_kernel(busy, checkpoint, records);
  if (!first.ok()) {
    if (!(a == untouched)) contract_broken("a refused restore changed the kernel", first.error().message);
    // A restore that a new kernel refuses must be refused by a running kernel with an error equal
    // under operator==.
    if (into_busy.ok() || !(into_busy.error() == first.error()))
      contract_broken("a running kernel and a new one answered the same restore two ways", first.error().message);
    if (!(busy == running)) contract_broken("a refused restore changed a running kernel", first.error().message);
    return;
  }
  txn::CanonicalKernel b;
  auto second = checkpoint::restore_kernel(b, checkpoint, records);
  // The value restore_kernel returns must repeat as well, not only the rebuilt kernel.
  if (!second.ok() || !(second.value() == first.value()) || !(a == b))
    contract_broken("the same restore rebuilt two different kernels");
  if (!into_busy.ok() || !(into_busy.value() == first.value()) || !(busy == a))
    contract_broken("a restore into a running kernel rebuilt another kernel than into a new one");
}

bool same_faces(const txn::CanonicalKernel& a, const txn::CanonicalKernel& b) {
  return a.lifecycle() == b.lifecycle() && a.projection_json() == b.projection_json() &&
         a.pending_effects_json() == b.pending_effects_json() && a.terminal_json() == b.terminal_json();
}

// Works on copies, so neither caller's kernel moves. Status, step_seq, record digest and fault are
// compared for every answer; record bytes, planned step and expected head are compared only when
// both sides prepared.
void check_same_answer(const txn::CanonicalKernel& live, const txn::CanonicalKernel& restored, std::string_view text) {
  txn::CanonicalKernel l = live;
  txn::CanonicalKernel r = restored;
  const txn::PrepareOutcome a = l.prepare(text);
  const txn::PrepareOutcome b = r.prepare(text);
  bool same = a.status == b.status && a.step_seq == b.step_seq && a.record_digest == b.record_digest && a.fault == b.fault;
  if (same && a.status == txn::PrepareOutcome::Status::Prepared)
    same = a.record_bytes == b.record_bytes && a.planned_step_json == b.planned_step_json && a.expected_head == b.expected_head;
  if (!same) {
    // Prints the status as its integer, followed by the fault's JSON or else the record digest
    // (empty when there is none).
    auto show = [](const txn::PrepareOutcome& o) {
      return std::to_string(static_cast<int>(o.status)) + " " + (o.fault ? o.fault->write_json() : o.record_digest.value_or(""));
    };
    contract_broken("a kernel restored from a checkpoint answered an input another way than the live one",
                    std::string(text) + "\nlive: " + show(a) + "\nrestored: " + show(b));
  }
}

// Calls function twice on the same view and compares the success flags, then the values or the
// errors; an empty error string counts as a refusal without a message.
void check_text_function(TextFunction function, std::string_view request) {
  auto first = function(request);
  auto second = function(request);
  if (first.ok() != second.ok() || (first.ok() ? first.value() != second.value() : first.error() != second.error()))
    contract_broken("the same request answered two ways", request);
  if (!first.ok() && first.error().empty()) contract_broken("a refusal without a message", request);
}

namespace {

// A JSON object's canonical text with some members replaced (by their JSON text) or left
// out (an empty replacement).
std::optional<std::string> canonical_object(const json::Node& object,
                                            const std::vector<std::pair<std::string_view, std::string>>& replaced) {
  // Members named in `replaced` are dropped first, and the replacements with non-empty text are
  // added back. Members are then sorted by key as byte strings, and a value with no canonical form
  // makes the result nullopt. For example, {"b":1,"record_digest":"x","a":2} with
  // {"record_digest",""} gives {"a":2,"b":1}.
  std::vector<std::pair<std::string_view, std::string>> members;
  for (const json::Member& member : object.map()) {
    auto r = std::find_if(replaced.begin(), replaced.end(), [&](const auto& m) { return m.first == member.key; });
    if (r != replaced.end()) continue;
    auto c = json::canonical_json(member.value);
    if (!c.ok()) return std::nullopt;
    members.emplace_back(member.key, std::move(c).value());
  }
  for (const auto& m : replaced)
    if (!m.second.empty()) members.push_back(m);
  std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    json::write_json_string(key, out);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// Returns text as a JSON string literal with its quotes and escapes, because replacement values
// are raw JSON text.
std::string quoted(std::string_view text) {
  std::string out;
  json::write_json_string(text, out);
  return out;
}

}  // namespace

// For each record, record_digest is dropped, input_digest is recomputed from the base64-decoded
// canonical_input.data, and a link to the previous record is moved when it matches. The canonical
// body is then hashed and the hash stored as record_digest. before_old and before_new carry across
// iterations to link each record to its predecessor.
void reseal_records(std::vector<std::string>& records) {
  std::string before_old, before_new;  // the previous record's digest as it was and as resealed
  for (std::string& record : records) {
    json::Arena arena;
    auto tree = json::parse(record, arena);
    if (!tree.ok() || tree.value().kind != json::Kind::Map) continue;
    const json::Node& r = tree.value();
    // The empty replacement leaves record_digest out, so the body hashed below does not include
    // it.
    std::vector<std::pair<std::string_view, std::string>> replaced{{"record_digest", ""}};
    if (const json::Node* input = r.find("canonical_input"); input != nullptr)
      if (const json::Node* data = input->find("data"); data != nullptr && data->kind == json::Kind::Str)
        if (auto bytes = base::base64_decode(data->str()); bytes.ok())
          replaced.emplace_back("input_digest", quoted(wire::sha256_digest_string(bytes.value())));
    // A link is moved only when it names the previous record's digest as it was; the first record,
    // or a link pointing elsewhere, stays as written.
    if (const json::Node* previous = r.find("previous_record_digest");
        previous != nullptr && previous->kind == json::Kind::Str && !before_old.empty() && previous->str() == before_old)
      replaced.emplace_back("previous_record_digest", quoted(before_new));
    const json::Node* own = r.find("record_digest");
    // Kept before resealing so the next record's link can be matched against the old value.
    before_old = own != nullptr && own->kind == json::Kind::Str ? std::string(own->str()) : std::string();
    auto body = canonical_object(r, replaced);
    if (!body) continue;
    // This new digest is also what the next record's link is moved to.
    before_new = wire::sha256_digest_string(*body);
    // With the first replacement now filled, the second canonical_object puts record_digest back
    // with its new value; if that fails, the record keeps its old bytes.
    replaced.front().second = quoted(before_new);
    if (auto sealed = canonical_object(r, replaced)) record = std::move(*sealed);
  }
}

// state_digest and tail_digest become the digests of the canonical logical_state and tail_inputs.
// checkpoint_digest then becomes the digest of the canonical object without checkpoint_digest but
// with those two new values. Any failure returns the input unchanged.
std::string reseal_checkpoint(std::string_view bytes) {
  json::Arena arena;
  auto tree = json::parse(bytes, arena);
  if (!tree.ok() || tree.value().kind != json::Kind::Map) return std::string(bytes);
  const json::Node* state = tree.value().find("logical_state");
  const json::Node* tail = tree.value().find("tail_inputs");
  if (state == nullptr || tail == nullptr) return std::string(bytes);
  auto digest = [](const json::Node& n) -> std::optional<std::string> {
    auto out = json::canonical_json(n);
    if (!out.ok()) return std::nullopt;
    return quoted(wire::sha256_digest_string(out.value()));
  };
  const auto state_digest = digest(*state);
  const auto tail_digest = digest(*tail);
  if (!state_digest || !tail_digest) return std::string(bytes);
  std::vector<std::pair<std::string_view, std::string>> replaced{
      {"checkpoint_digest", ""}, {"state_digest", *state_digest}, {"tail_digest", *tail_digest}};
  const auto body = canonical_object(tree.value(), replaced);
  if (!body) return std::string(bytes);
  replaced.front().second = quoted(wire::sha256_digest_string(*body));
  return canonical_object(tree.value(), replaced).value_or(std::string(bytes));
}

// Always returns at least one field, and n tabs give n+1 fields with empty ones kept: "i\t\tx"
// gives "i", "", "x", and "" gives one empty field, so f[0] always exists.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// A static empty string, so the returned reference stays valid for any index past the end.
const std::string& field_at(const std::vector<std::string>& fields, std::size_t i) {
  static const std::string none;
  return i < fields.size() ? fields[i] : none;
}

// The loop runs while start <= size, so a trailing newline yields a final empty line and empty
// input yields one empty line: "a\n" gives "a" and "". A '\r' is kept in the line.
std::vector<std::string> split_lines(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(bytes.substr(start));
      break;
    }
    out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace kernel::fuzz
