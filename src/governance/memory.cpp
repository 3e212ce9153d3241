/*
 * Admits memory writes against a resolved policy and turns recall priors into updated counts and
 * promotion suggestions. memory_authority is the JSON entry point: it decodes a request tagged by
 * "op", resolves the request's optional policy over the defaults, and runs whichever operation the
 * variant holds. It writes the answer by hand as compact JSON.
 */
#include "governance/memory.hpp"

#include <limits>
#include <unordered_set>
#include <utility>

#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "config/resolve.hpp"
#include "json/write.hpp"

namespace kernel::governance {

namespace {

// True for an empty name. Any invalid UTF-8 sequence or non-white-space scalar makes the name
// non-blank.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char ch = base::decode_utf8(s, i);
    if (ch.status != base::Utf8Char::Ok || !base::is_white_space(ch.cp)) return false;
    i += ch.length;
  }
  return true;
}

std::string u64_text(std::uint64_t v) {
  std::string s;
  json::append_u64(v, s);
  return s;
}

}  // namespace

std::optional<std::string> check_memory_write_limits(const config::ResolvedMemoryPolicy& policy, std::string_view name,
                                                     std::uint64_t content_bytes) {
  // With validation off, even an empty name or oversized content is admitted.
  if (!policy.validation_enabled) return std::nullopt;
  if (blank(name)) return std::string("memory name must not be empty");
  // Counts scalar values, not bytes, so a two-byte character counts once against the limit.
  if (base::utf8_char_count(name) > policy.max_name_length)
    return "memory name exceeds " + u64_text(policy.max_name_length) + " characters";
  if (content_bytes > policy.max_content_bytes) return "memory content exceeds " + u64_text(policy.max_content_bytes) + " bytes";
  return std::nullopt;
}

MemoryRecalls derive_memory_recalls(const std::vector<MemoryRecallPrior>& priors, std::uint64_t recalled_at,
                                    std::optional<std::uint64_t> threshold) {
  MemoryRecalls out;
  std::unordered_set<std::string_view> seen;
  for (const MemoryRecallPrior& p : priors) {
    // The set holds views into `priors`, which outlives the loop.
    if (!seen.insert(p.record_id).second) continue;  // the first occurrence wins
    // A count already at the maximum stays there instead of wrapping to 0.
    const std::uint64_t next = base::sat_inc(p.recall_count);
    out.recalls.push_back({p.record_id, next, recalled_at});
    // Promotes only on the crossing. With threshold 3, a count of 2 becoming 3 promotes, while 3
    // becoming 4 does not, so a record is suggested once.
    if (threshold && !p.pinned && p.recall_count < *threshold && next >= *threshold)
      out.promotions.push_back({p.record_id, next});
  }
  return out;
}

const json::RecordMeta& describe(json::Tag<MemoryRecallPrior>) {
  using R = MemoryRecallPrior;
  // Unknown keys are refused; a missing recall_count or pinned takes its default of 0 or false.
  static const json::RecordMeta m = json::record<R>("MemoryRecallPrior", json::Unknown::Refuse, {
      json::field<&R::record_id>("record_id"),
      json::field<&R::recall_count>("recall_count").defaulted(),
      json::field<&R::pinned>("pinned").defaulted(),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<CheckWriteRequest>) {
  using R = CheckWriteRequest;
  static const json::RecordMeta m = json::record<R>("CheckWrite", json::Unknown::Refuse, {
      json::field<&R::policy>("policy").optional(),
      json::field<&R::name>("name"),
      json::field<&R::content_bytes>("content_bytes"),
  });
  return m;
}

const json::RecordMeta& describe(json::Tag<DeriveRecallRequest>) {
  using R = DeriveRecallRequest;
  static const json::RecordMeta m = json::record<R>("DeriveRecall", json::Unknown::Refuse, {
      json::field<&R::policy>("policy").optional(),
      json::field<&R::recalls>("recalls"),
      json::field<&R::recalled_at>("recalled_at"),
  });
  return m;
}

const json::TaggedMeta& describe(json::Tag<MemoryAuthorityRequest>) {
  // The "op" value selects the alternative: "check_write" for CheckWriteRequest, "derive_recall"
  // for DeriveRecallRequest.
  static const json::TaggedMeta m =
      json::tagged<&MemoryAuthorityRequest::v>("MemoryAuthorityRequest", "op", {"check_write", "derive_recall"});
  return m;
}

namespace {

void write_check(const std::optional<std::string>& refusal, std::string& out) {
  if (!refusal) {
    out += R"({"admitted":true})";
    return;
  }
  out += R"({"admitted":false,"error":)";
  json::write_json_string(*refusal, out);
  out += '}';
}

void write_recalls(const MemoryRecalls& r, std::string& out) {
  out += R"({"recalls":[)";
  for (std::size_t i = 0; i < r.recalls.size(); ++i) {
    if (i) out += ',';
    out += R"({"record_id":)";
    json::write_json_string(r.recalls[i].record_id, out);
    out += R"(,"recall_count":)";
    json::append_u64(r.recalls[i].recall_count, out);
    out += R"(,"last_recalled_at":)";
    json::append_u64(r.recalls[i].last_recalled_at, out);
    out += '}';
  }
  out += R"(],"promotions":[)";
  for (std::size_t i = 0; i < r.promotions.size(); ++i) {
    if (i) out += ',';
    out += R"({"record_id":)";
    json::write_json_string(r.promotions[i].record_id, out);
    out += R"(,"recall_count":)";
    json::append_u64(r.promotions[i].recall_count, out);
    out += '}';
  }
  out += "]}";
}

}  // namespace

base::Result<std::string, std::string> memory_authority(std::string_view request,
                                                        const config::ResolvedMemoryPolicy& defaults) {
  auto decoded = json::from_json<MemoryAuthorityRequest>(request);
  if (!decoded.ok()) return base::Err<std::string>{"invalid memory authority request: " + decoded.error().text()};
  const MemoryAuthorityRequest& req = decoded.value();
  const std::optional<config::MemoryPolicy>& authored =
      std::visit([](const auto& r) -> const std::optional<config::MemoryPolicy>& { return r.policy; }, req.v);
  auto policy = config::resolve_memory_policy(authored, defaults);
  // The resolver's message is returned without a prefix.
  if (!policy.ok()) return base::Err<std::string>{policy.error().message};
  std::string out;
  // The variant has only the two alternatives, so anything that is not a write check is a recall
  // derivation.
  if (const auto* w = std::get_if<CheckWriteRequest>(&req.v)) {
    write_check(check_memory_write_limits(policy.value(), w->name, w->content_bytes), out);
  } else {
    const auto& d = std::get<DeriveRecallRequest>(req.v);
    write_recalls(derive_memory_recalls(d.recalls, d.recalled_at, policy.value().promotion_recall_threshold), out);
  }
  return out;
}

}  // namespace kernel::governance
