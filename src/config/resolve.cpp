/*
 * Resolves an authored operation configuration against a resolved base and a set of absolute
 * ceilings into a ResolvedOperationConfig, and applies revision-checked live patches to a resolved
 * one. Each section is merged the same way: copy the base, let present authored fields override,
 * then validate the merged result and return a ConfigRefusal at the first rule it breaks. Kernel
 * limits are resolved first because the governance count, the catalogs and the contracts are
 * bounded by the collection limits they yield. Catalog names are gathered into NameSet tables,
 * which then check skills, contract phases and stable core tool ids against them. The host-effect
 * requirements run last, on the assembled record. A live patch rebuilds only its own section and
 * installs it only after that section validates.
 */
#include "config/resolve.hpp"

#include <limits>
#include <string_view>
#include <algorithm>
#include <vector>

#include "base/saturating.hpp"

namespace kernel::config {

namespace {

using wire::HostEffectKind;

// Invalid covers malformed or inconsistent values; bound_exceeded below is kept for counts over a
// resolved collection bound, so callers can tell the two kinds apart.
base::Err<ConfigRefusal> invalid(std::string message) {
  return base::err(ConfigRefusal{std::move(message), ConfigRefusalKind::Invalid});
}
base::Err<ConfigRefusal> bound_exceeded(std::string message) {
  return base::err(ConfigRefusal{std::move(message), ConfigRefusalKind::BoundExceeded});
}

// Renders a number for splicing into refusal messages.
template <class T>
std::string str(T v) {
  return std::to_string(v);
}

// Used whenever an authored value is above a ceiling it may only narrow. It is reported as
// Invalid, not BoundExceeded.
base::Err<ConfigRefusal> wider(std::string_view path, std::uint64_t value, std::string_view bound_name, std::uint64_t bound) {
  return invalid(std::string(path) + " " + str(value) + " is wider than " + std::string(bound_name) + " " + str(bound) +
                 "; operation configuration may only tighten it");
}

// A present authored value replaces the target and an absent one leaves the base value in place.
// Fields that are themselves optional cannot use this, because T would be deduced two ways.
template <class T>
void merge(T& target, const std::optional<T>& given) {
  if (given) target = *given;
}

// A set of names borrowed from the catalogs: open addressing over a power-of-two table
// with a multiplicative byte hash; sized once from the count it will hold.
class NameSet {
 public:
  // Discards all held names and sizes the table to the smallest power of two that is at least 16
  // and at least twice n. This keeps the load at or under half. For example, n = 20 gives 16, then
  // 32, then 64, since 32 < 40.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    size_ = 0;
  }
  // Keeps the capacity, so a set reused per contract does not reallocate. The fill is skipped when
  // nothing was inserted.
  void clear() {
    if (size_) std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }
  // False when the name was already held.
  bool insert(std::string_view name) {
    // Grows before the load would pass one half. With 16 slots, the ninth insert gives (8+1)*2 =
    // 18 > 16 and doubles to 32. On a never-reserved empty table, (0+1)*2 > 0 grows it to 16, so
    // insert works without reserve. The half-empty table is also what guarantees find_slot meets
    // an unused slot.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot* s = find_slot(name, hash(name));
    // A used slot here can only be the same name with the same hash, because find_slot stops at
    // the first unused slot or an equal entry.
    if (s->used) return false;
    *s = Slot{name, hash(name), true};
    ++size_;
    return true;
  }
  bool contains(std::string_view name) const {
    // Without this guard find_slot would mask with size()-1, which wraps on an empty vector, and
    // index nothing.
    if (slots_.empty()) return false;
    return find_slot(name, hash(name))->used;
  }

 private:
  // The name is a view into the caller's catalog strings, so those strings must outlive the set.
  // The cached hash lets probes skip most string compares and lets grow move entries without
  // rehashing.
  struct Slot {
    std::string_view name;
    std::uint64_t h = 0;
    bool used = false;
  };
  static std::uint64_t hash(std::string_view s) {
    // The seed folds in the length, so names that differ only in length start from different
    // states before the byte loop.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    h ^= h >> 33;  // spread the high bits into the low ones the table indexes by
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
  }
  // Linear probing from h masked to the power-of-two size. It returns the first unused slot or the
  // matching entry. The loop has no other exit and relies on at least one slot being unused. The
  // const_cast lets insert and contains share one probe.
  Slot* find_slot(std::string_view name, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used || (s.h == h && s.name == name)) return const_cast<Slot*>(&s);
    }
  }
  // Doubles the table, or starts at 16 when it was empty, and places every used slot again by its
  // stored hash. size_ is unchanged because the same entries move.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old)
      if (s.used) *find_slot(s.name, s.h) = s;
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// ---- kernel limits ----

// A given limit no wider than its ceiling and, for the three scalar limits, positive.
template <class T>
ConfigResult<T> narrow(const std::optional<T>& given, T ceiling, std::string_view path, std::string_view ceiling_name) {
  // An absent value takes the full ceiling. With a ceiling of 1,000,000, a given 2,000,000 is
  // refused as wider, 0 is refused as non-positive, and 500 is kept. The ceiling check runs first,
  // so an over-wide value never reports the positivity message.
  if (!given) return ceiling;
  if (*given > ceiling) return wider(path, *given, ceiling_name, ceiling);
  if (*given == 0) return invalid(std::string(path) + " must be positive");
  return *given;
}

ConfigResult<ResolvedKernelLimits> resolve_kernel_limits(const std::optional<KernelLimits>& authored,
                                                         const AbsoluteLimits& abs) {
  ResolvedKernelLimits out;
  // An absent kernel_limits section behaves like one with every field absent, so each limit falls
  // back to its absolute ceiling.
  KernelLimits given = authored.value_or(KernelLimits{});
  KTRY(out.max_input_bytes, narrow(given.max_input_bytes, abs.absolute_max_input_bytes,
                                   "kernel_limits.max_input_bytes", "absolute_max_input_bytes"));
  KTRY(out.max_json_depth, narrow(given.max_json_depth, abs.absolute_max_json_depth, "kernel_limits.max_json_depth",
                                  "absolute_max_json_depth"));
  KTRY(out.max_collection_entries,
       narrow(given.max_collection_entries, abs.absolute_max_collection_entries,
              "kernel_limits.max_collection_entries", "absolute_max_collection_entries"));
  // Each per-collection limit is bounded by the scalar just resolved, not by an absolute ceiling.
  // With max_collection_entries 1000, a tool_catalog of 2000 is refused and an absent one becomes
  // 1000. Unlike the three scalars, zero is not refused here.
  const std::uint32_t entries = out.max_collection_entries;
  CollectionLimits cl = given.collection_limits.value_or(CollectionLimits{});
  auto& r = out.collection_limits;
  // limits and names are parallel arrays walked by one index up to 6. Adding a collection means
  // extending both arrays in the same order and the loop count.
  const std::pair<const std::optional<std::uint32_t>*, std::uint32_t*> limits[] = {
      {&cl.tool_catalog, &r.tool_catalog},           {&cl.skill_catalog, &r.skill_catalog},
      {&cl.knowledge_entries, &r.knowledge_entries}, {&cl.initial_messages, &r.initial_messages},
      {&cl.capability_grants, &r.capability_grants}, {&cl.governance_rules, &r.governance_rules},
  };
  const std::string_view names[] = {"tool_catalog",     "skill_catalog",     "knowledge_entries",
                                    "initial_messages", "capability_grants", "governance_rules"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& [in, slot] = limits[i];
    if (*in && **in > entries)
      return wider("kernel_limits.collection_limits." + std::string(names[i]), **in, "the resolved max_collection_entries",
                   entries);
    *slot = in->value_or(entries);
  }
  return out;
}

// ---- execution ----

ConfigResult<ResolvedExecutionPolicy> resolve_execution_policy(const std::optional<ExecutionPolicy>& authored,
                                                               const ResolvedExecutionPolicy& base) {
  // Validation below runs on the merged copy, so a base value that breaks a rule is refused even
  // when the authored section does not touch it.
  ResolvedExecutionPolicy e = base;
  if (authored) {
    const ExecutionPolicy& a = *authored;
    merge(e.max_context_tokens, a.max_context_tokens);
    merge(e.max_turns, a.max_turns);
    merge(e.max_total_tokens, a.max_total_tokens);
    // The resolved field is optional, so merge does not fit. A present value replaces it, and an
    // absent one keeps the base's limit; authored config cannot clear a base wall-clock limit.
    if (a.max_wall_ms) e.max_wall_ms = a.max_wall_ms;
    merge(e.criteria_gate_enabled, a.criteria_gate_enabled);
    // Nested sections merge field by field, so a repeat_fuse that only sets enabled keeps the base
    // thresholds.
    if (a.repeat_fuse) {
      merge(e.repeat_fuse.enabled, a.repeat_fuse->enabled);
      merge(e.repeat_fuse.deny_after, a.repeat_fuse->deny_after);
      merge(e.repeat_fuse.terminate_after, a.repeat_fuse->terminate_after);
    }
    if (a.entropy_watch) {
      const EntropyWatchPolicy& w = *a.entropy_watch;
      merge(e.entropy_watch.enabled, w.enabled);
      merge(e.entropy_watch.threshold_ppm, w.threshold_ppm);
      merge(e.entropy_watch.hysteresis_ppm, w.hysteresis_ppm);
      merge(e.entropy_watch.cooldown_turns, w.cooldown_turns);
      merge(e.entropy_watch.notify_model, w.notify_model);
    }
  }
  if (e.max_turns == 0) return invalid("execution_policy.max_turns must be positive");
  if (e.max_context_tokens == 0) return invalid("execution_policy.max_context_tokens must be positive");
  if (e.max_total_tokens == 0) return invalid("execution_policy.max_total_tokens must be positive");
  if (e.max_wall_ms && *e.max_wall_ms == 0)
    return invalid("execution_policy.max_wall_ms must be positive; omit it for no wall-clock limit");
  // The fuse thresholds are checked only while it is enabled, so a disabled fuse may carry any
  // values.
  if (e.repeat_fuse.enabled) {
    if (e.repeat_fuse.deny_after == 0)
      return invalid("execution_policy.repeat_fuse.deny_after must be positive while the fuse is enabled");
    // Equality is refused. With deny_after 3, terminate_after 3 fails and 4 passes.
    if (e.repeat_fuse.terminate_after <= e.repeat_fuse.deny_after)
      return invalid("execution_policy.repeat_fuse.terminate_after (" + str(e.repeat_fuse.terminate_after) +
                     ") must exceed deny_after (" + str(e.repeat_fuse.deny_after) +
                     "); otherwise the run terminates before the deny ever takes effect");
  }
  // Only checked while the watch is enabled. With threshold 200000 ppm, hysteresis 250000 is
  // refused and 200000 passes.
  if (e.entropy_watch.enabled && e.entropy_watch.hysteresis_ppm.value > e.entropy_watch.threshold_ppm.value)
    return invalid("execution_policy.entropy_watch.hysteresis_ppm (" + str(e.entropy_watch.hysteresis_ppm.value) +
                   ") must not exceed threshold_ppm (" + str(e.entropy_watch.threshold_ppm.value) +
                   "); a wider hysteresis than threshold can never re-arm");
  return e;
}

// ---- governance ----

// The live or baseline policy with a given section laid over it.
ResolvedGovernancePolicy overlay_governance(const ResolvedGovernancePolicy& base, const GovernancePolicy& given,
                                            bool keep_hide) {
  // default_action merges. The four lists are replaced wholesale, so an empty list in the section
  // clears the base's list. A missing hide_denied_tools keeps the base value only when keep_hide
  // is set. Boot resolution passes false, which resets it to false; a live patch passes true,
  // which keeps the live value.
  ResolvedGovernancePolicy g = base;
  merge(g.default_action, given.default_action);
  g.rules = given.rules;
  g.vetoed_tools = given.vetoed_tools;
  g.rate_limits = given.rate_limits;
  g.constraints = given.constraints;
  if (given.hide_denied_tools)
    g.hide_denied_tools = *given.hide_denied_tools;
  else if (!keep_hide)
    g.hide_denied_tools = false;
  return g;
}

// ---- scheduler ----

ConfigResult<ResolvedSchedulerPolicy> resolve_scheduler_policy(const std::optional<SchedulerPolicy>& authored,
                                                               const ResolvedSchedulerPolicy& base) {
  ResolvedSchedulerPolicy s = base;
  // An absent section acts as one with no weights, so the base weights pass through unchanged but
  // are still bound-checked.
  SchedulerPolicy a = authored.value_or(SchedulerPolicy{});
  const std::tuple<std::string_view, const std::optional<std::uint32_t>*, std::uint32_t*> weights[] = {
      {"critical_path_weight", &a.critical_path_weight, &s.critical_path_weight},
      {"fanout_weight", &a.fanout_weight, &s.fanout_weight},
      {"age_weight", &a.age_weight, &s.age_weight},
      {"token_cost_weight", &a.token_cost_weight, &s.token_cost_weight},
      {"deadline_weight", &a.deadline_weight, &s.deadline_weight},
      {"process_priority_weight", &a.process_priority_weight, &s.process_priority_weight},
      {"resource_pressure_weight", &a.resource_pressure_weight, &s.resource_pressure_weight},
      {"budget_pressure_weight", &a.budget_pressure_weight, &s.budget_pressure_weight},
  };
  constexpr std::uint32_t kBound = 1000000000;
  // All eight weights are merged before any is checked. The check therefore also refuses a base
  // weight above kBound, which is one billion.
  for (const auto& [name, given, slot] : weights) merge(*slot, *given);
  for (const auto& [name, given, slot] : weights)
    if (*slot > kBound)
      return invalid("scheduler_policy." + std::string(name) + " is " + str(*slot) + "; the bound is " + str(kBound));
  return s;
}

// ---- signal ----

ResolvedSignalPolicy overlay_signal(const ResolvedSignalPolicy& base, const SignalPolicy& given) {
  // queue_max and ttl_ms come only from the given section, with no fallback; a section without
  // ttl_ms means no expiry. Only deadline_escalation falls back to the base.
  ResolvedSignalPolicy s;
  s.queue_max = given.queue_max;
  s.ttl_ms = given.ttl_ms;
  s.deadline_escalation = given.deadline_escalation.value_or(base.deadline_escalation);
  return s;
}

// Shared by boot resolution and the signal patch. An absent ttl_ms means no expiry, while a
// present zero is refused.
ConfigResult<void> check_signal(const ResolvedSignalPolicy& s) {
  if (s.queue_max == 0) return invalid("signal_policy.queue_max must be positive");
  if (s.ttl_ms && *s.ttl_ms == 0) return invalid("signal_policy.ttl_ms must be positive; omit it for no expiry");
  return {};
}

// ---- context, recovery, payload, feature ----

ConfigResult<ResolvedContextPolicy> resolve_context_policy(const std::optional<ContextPolicy>& authored,
                                                           const ResolvedContextPolicy& base,
                                                           std::uint32_t max_context_tokens) {
  // max_context_tokens must already be the resolved execution value, because the prompt budget is
  // measured against it.
  ResolvedContextPolicy c = base;
  if (authored) {
    const ContextPolicy& a = *authored;
    merge(c.pressure_thresholds_ppm, a.pressure_thresholds_ppm);
    merge(c.target_after_compress_ppm, a.target_after_compress_ppm);
    merge(c.preserve_recent_turns, a.preserve_recent_turns);
    merge(c.renewal_carryover_ppm, a.renewal_carryover_ppm);
    merge(c.collapse_old_assistant_narration, a.collapse_old_assistant_narration);
    merge(c.idle_micro_compact_minutes, a.idle_micro_compact_minutes);
    merge(c.knowledge_budget_ppm, a.knowledge_budget_ppm);
    merge(c.prompt_budget, a.prompt_budget);
  }
  const PressureThresholds& t = c.pressure_thresholds_ppm;
  // Strict order: for example, 500000 < 600000 < 700000 < 800000 < 900000 passes, and any two
  // equal neighbours fail.
  if (!(t.snip.value < t.micro.value && t.micro.value < t.collapse.value && t.collapse.value < t.auto_.value &&
        t.auto_.value < t.renewal.value))
    return invalid("context_policy pressure thresholds must strictly increase (snip " + str(t.snip.value) + " < micro " +
                   str(t.micro.value) + " < collapse " + str(t.collapse.value) + " < auto " + str(t.auto_.value) +
                   " < renewal " + str(t.renewal.value) + ")");
  // The target must lie strictly under the lowest threshold.
  if (c.target_after_compress_ppm.value >= t.snip.value)
    return invalid("context_policy.target_after_compress_ppm (" + str(c.target_after_compress_ppm.value) +
                   ") must be below the snip threshold (" + str(t.snip.value) +
                   "); otherwise a compression pass can never reach its own target");
  if (c.preserve_recent_turns == 0) return invalid("context_policy.preserve_recent_turns must be positive");
  // Summed in 64 bits so two large ppm values cannot wrap before the comparison with the whole.
  if (std::uint64_t{c.knowledge_budget_ppm.value} + c.renewal_carryover_ppm.value > wire::Ppm::kOne)
    return invalid("context_policy.knowledge_budget_ppm (" + str(c.knowledge_budget_ppm.value) +
                   ") plus renewal_carryover_ppm (" + str(c.renewal_carryover_ppm.value) +
                   ") exceeds the whole context budget");
  const PromptBudget& p = c.prompt_budget;
  // The three reserves are summed in 64 bits before the cast. For example, 2000 + 4000 + 1000 =
  // 7000 passes against an 8192-token window but is refused against 7000, since equality leaves
  // nothing to render.
  const std::uint64_t sum = base::saturate_cast<std::uint32_t>(std::uint64_t{p.prompt_overhead_tokens} +
                                                               p.output_reserve_tokens + p.safety_margin_tokens);
  if (sum >= max_context_tokens)
    return invalid("context_policy.prompt_budget reserves " + str(sum) + " tokens of a " + str(max_context_tokens) +
                   "-token context window, leaving nothing to render");
  return c;
}

// Shared by boot resolution and the recovery patch, so both enforce the same ceiling of 16
// attempts and the same tail rules.
ConfigResult<void> check_recovery(const ResolvedRecoveryPolicy& r) {
  constexpr std::uint64_t kMaxAttempts = 16;
  if (r.provider_recovery_attempts > kMaxAttempts)
    return invalid("recovery_policy.provider_recovery_attempts is " + str(r.provider_recovery_attempts) +
                   "; the bound is " + str(kMaxAttempts));
  if (r.output_recovery_attempts > kMaxAttempts)
    return invalid("recovery_policy.output_recovery_attempts is " + str(r.output_recovery_attempts) + "; the bound is " +
                   str(kMaxAttempts));
  const TailBounds& t = r.tail_bounds;
  // Both soft watermarks are checked against their hard limits in one test. For example, 100 soft
  // records over 50 hard records is refused even if the byte pair is fine.
  if (t.soft_records > t.hard_records || t.soft_bytes > t.hard_bytes)
    return invalid("recovery_policy.tail_bounds watermark (" + str(t.soft_records) + " records / " + str(t.soft_bytes) +
                   " bytes) exceeds its hard limit (" + str(t.hard_records) + " records / " + str(t.hard_bytes) +
                   " bytes)");
  // The zero check runs before the minimums, so a zero limit gets its own message.
  if (t.hard_records == 0 || t.hard_bytes == 0)
    return invalid("recovery_policy.tail_bounds hard limit of zero admits no transaction at all");
  // Below these an empty tail may not hold a cancel, and an operation could never end.
  constexpr std::uint64_t kLeastHardBytes = 65536;
  constexpr std::uint64_t kLeastHardRecords = 2;
  if (t.hard_bytes < kLeastHardBytes)
    return invalid("recovery_policy.tail_bounds hard limit of " + str(t.hard_bytes) +
                   " bytes admits too little to record a cancel (at least " + str(kLeastHardBytes) + ")");
  if (t.hard_records < kLeastHardRecords)
    return invalid("recovery_policy.tail_bounds hard limit of " + str(t.hard_records) +
                   " records admits too little to record a cancel (at least " + str(kLeastHardRecords) + ")");
  return {};
}

ConfigResult<ResolvedRecoveryPolicy> resolve_recovery_policy(const std::optional<RecoveryPolicy>& authored,
                                                             const ResolvedRecoveryPolicy& base) {
  ResolvedRecoveryPolicy r = base;
  if (authored) {
    merge(r.provider_recovery_attempts, authored->provider_recovery_attempts);
    merge(r.output_recovery_attempts, authored->output_recovery_attempts);
    // Tail bounds merge field by field, and the soft/hard relation is checked only afterwards on
    // the merged values.
    if (const auto& t = authored->tail_bounds) {
      merge(r.tail_bounds.soft_records, t->soft_records);
      merge(r.tail_bounds.hard_records, t->hard_records);
      merge(r.tail_bounds.soft_bytes, t->soft_bytes);
      merge(r.tail_bounds.hard_bytes, t->hard_bytes);
    }
  }
  KTRY_VOID(check_recovery(r));
  return r;
}

ConfigResult<ResolvedPayloadPolicy> resolve_payload_policy(const std::optional<PayloadPolicy>& authored,
                                                           const ResolvedPayloadPolicy& base) {
  ResolvedPayloadPolicy p = base;
  if (authored) {
    merge(p.inline_threshold_bytes, authored->inline_threshold_bytes);
    merge(p.preview_bytes, authored->preview_bytes);
  }
  // preview_bytes must be from 1 to inline_threshold_bytes. With an inline threshold of 4096, a
  // preview of 8192 is refused and 4096 passes.
  if (p.inline_threshold_bytes == 0) return invalid("payload_policy.inline_threshold_bytes must be positive");
  if (p.preview_bytes == 0 || p.preview_bytes > p.inline_threshold_bytes)
    return invalid("payload_policy.preview_bytes (" + str(p.preview_bytes) +
                   ") must be positive and no larger than inline_threshold_bytes (" + str(p.inline_threshold_bytes) +
                   ")");
  return p;
}

ConfigResult<ResolvedFeaturePolicy> resolve_feature_policy(const std::optional<FeaturePolicy>& authored,
                                                           const ResolvedFeaturePolicy& base) {
  ResolvedFeaturePolicy f = base;
  if (authored) {
    merge(f.memory_enabled, authored->memory_enabled);
    merge(f.knowledge_enabled, authored->knowledge_enabled);
    merge(f.plan_tool_enabled, authored->plan_tool_enabled);
    // The id list is replaced wholesale when given. Here only empty ids are refused;
    // resolve_operation_config checks membership in the tool catalog once the tool names are
    // known.
    merge(f.stable_core_tool_ids, authored->stable_core_tool_ids);
  }
  for (const std::string& id : f.stable_core_tool_ids)
    if (id.empty()) return invalid("feature_policy.stable_core_tool_ids entries must not be empty");
  return f;
}

// ---- catalogs ----

ConfigResult<void> check_tool_catalog(const std::vector<ToolSchema>& tools, std::uint32_t limit, NameSet& names) {
  // The count is checked before any name work, so an oversized catalog is refused as BoundExceeded
  // without hashing. The set borrows views into tools, which must outlive it.
  if (tools.size() > limit)
    return bound_exceeded("tool_catalog declares " + str(tools.size()) + " tools; the resolved bound is " + str(limit));
  names.reserve(tools.size());
  for (const ToolSchema& t : tools) {
    if (t.name.empty()) return invalid("tool_catalog entry has an empty name");
    if (!names.insert(t.name))
      return invalid("tool_catalog declares " + t.name +
                     " twice; a catalog is a set, and a duplicate makes dispatch order-dependent");
  }
  return {};
}

// Requires the tool set to be already filled, since every allowed tool must be a declared tool
// name. effort, when present, must be 1 to 5. Each skill's grant count is bounded separately by
// the capability_grants limit.
ConfigResult<void> check_skill_catalog(const std::vector<SkillMetadata>& skills, const ResolvedCollectionLimits& limits,
                                       const NameSet& tools, NameSet& names) {
  if (skills.size() > limits.skill_catalog)
    return bound_exceeded("skill_catalog declares " + str(skills.size()) + " skills; the resolved bound is " +
                          str(limits.skill_catalog));
  names.reserve(skills.size());
  for (const SkillMetadata& s : skills) {
    if (s.name.empty()) return invalid("skill_catalog entry has an empty name");
    if (!names.insert(s.name)) return invalid("skill_catalog declares " + s.name + " twice");
    if (s.effort && (*s.effort < 1 || *s.effort > 5))
      return invalid("skill " + s.name + " declares effort " + str(*s.effort) + "; the range is 1..=5");
    if (s.capability_grants.size() > limits.capability_grants)
      return bound_exceeded("skill " + s.name + " declares " + str(s.capability_grants.size()) +
                            " capability grants; the resolved bound is " + str(limits.capability_grants));
    for (const std::string& tool : s.allowed_tools)
      if (!tools.contains(tool))
        return invalid("skill " + s.name + " allows " + tool +
                       ", which the tool catalog does not declare; a skill can only ever narrow the catalog");
  }
  return {};
}

ConfigResult<void> check_host_effect_support(const HostEffectSupport& support) {
  // One flag per kind, indexed by the kind's enum value. The second occurrence of any kind is
  // refused.
  bool seen[wire::kHostEffectKindCount] = {};
  for (HostEffectKind k : support.supported) {
    auto i = static_cast<std::size_t>(k);
    if (seen[i]) return invalid("host_effect_support declares " + std::string(wire::display_name(k)) + " twice");
    seen[i] = true;
  }
  return {};
}

// The single bound, max_collection_entries from the caller, limits both the number of contracts
// and the phases inside each one. Contract ids are unique across the list.
ConfigResult<void> check_contracts(const std::vector<VerificationContract>& contracts, std::uint32_t bound,
                                   const NameSet& tools, const NameSet& skills) {
  if (contracts.size() > bound)
    return bound_exceeded("verification_contracts carries " + str(contracts.size()) + " entries; the bound is " +
                          str(bound));
  NameSet ids;
  ids.reserve(contracts.size());
  NameSet phase_ids;
  for (const VerificationContract& c : contracts) {
    if (c.contract_id.empty()) return invalid("a verification contract must carry a non-empty contract_id");
    if (!ids.insert(c.contract_id))
      return invalid("verification_contracts declares " + c.contract_id +
                     " twice; a contract id is the reference `verification_contract_id` resolves against and must be "
                     "unique");
    if (c.phases.empty())
      return invalid("verification contract " + c.contract_id +
                     " declares no phases; a contract with no phase can never be evaluated");
    if (c.phases.size() > bound)
      return bound_exceeded("verification contract " + c.contract_id + " carries " + str(c.phases.size()) +
                            " phases; the bound is " + str(bound));
    // The phase set is emptied per contract, so phase ids only need to be unique within one
    // contract; two contracts may both name the same phase.
    phase_ids.clear();
    phase_ids.reserve(c.phases.size());
    for (const MilestonePhase& p : c.phases) {
      if (p.phase_id.empty())
        return invalid("verification contract " + c.contract_id + " carries a phase with an empty phase_id");
      if (!phase_ids.insert(p.phase_id))
        return invalid("verification contract " + c.contract_id + " declares phase " + p.phase_id +
                       " twice; a milestone verdict names its phase by id and could not say which one it advanced");
      // An unlock is accepted if it names either a tool or a skill. The tool set is checked first.
      for (const std::string& name : p.unlocks)
        if (!tools.contains(name) && !skills.contains(name))
          return invalid("verification contract " + c.contract_id + " phase " + p.phase_id + " unlocks " + name +
                         ", which is in neither the tool catalog nor the skill catalog; a phase cannot mount a "
                         "capability the operation never declared");
    }
  }
  return {};
}

// A cap counts only when present and nonzero. For example, a quota whose caps are all absent or
// zero, with no grant subagents, reports no spawn capacity and needs no spawn or preempt support.
bool spawn_capacity(const ResourceQuota& q, const std::optional<BudgetGrant>& grant) {
  auto cap = [](const std::optional<std::uint32_t>& v) { return v && *v != 0; };
  return cap(q.max_concurrent_subagents) || cap(q.max_total_subagents) || cap(q.max_spawn_depth) ||
         cap(q.max_workflow_nodes) || (grant && cap(grant->subagents));
}

// Reads the catalogs, bindings and support copied into c, so the caller must fill those first.
// Each row pairs a condition with a host effect kind. The first row whose condition holds but
// whose kind is unsupported refuses, and CallProvider is always required.
ConfigResult<void> check_host_effect_requirements(const ResolvedOperationConfig& c) {
  const bool memory_enabled = c.feature_policy.memory_enabled;
  const bool spawn = spawn_capacity(c.resource_quota, c.budget_grant);
  const bool tools = !c.tool_catalog.empty();
  struct Requirement {
    bool when;
    HostEffectKind kind;
    std::string_view reason;
  };
  const Requirement rows[] = {
      {true, HostEffectKind::CallProvider, "every operation reaches a provider call"},
      {tools, HostEffectKind::ExecuteTools, "tool_catalog declares tools this operation may dispatch"},
      {tools, HostEffectKind::LoadPayload,
       "a tool result above the inline threshold becomes an external payload the kernel must be able to page back in"},
      {c.governance_policy.can_ask_user(), HostEffectKind::RequestApproval, "governance_policy can return ask_user"},
      {spawn, HostEffectKind::SpawnTasks, "resource_quota or budget_grant declares spawn/workflow capacity"},
      {spawn, HostEffectKind::PreemptTasks,
       "an operation that may start child tasks must be able to stop them on cancellation or budget exhaustion"},
      {memory_enabled || (c.memory_access && c.memory_access->capabilities.write), HostEffectKind::PersistMemory,
       "the memory plane is writable"},
      {memory_enabled || (c.memory_access && c.memory_access->capabilities.read), HostEffectKind::QueryMemory,
       "the memory plane is readable"},
      {c.feature_policy.knowledge_enabled, HostEffectKind::ArchivePageOut,
       "feature_policy.knowledge_enabled exposes a partition that is paged out under budget pressure"},
      {!c.verification_contracts.empty(), HostEffectKind::EvaluateMilestone,
       "verification_contracts declares contracts that must be evaluated"},
  };
  for (const Requirement& r : rows)
    if (r.when && !c.host_effect_support.supports(r.kind))
      return invalid("host_effect_support does not declare " + std::string(wire::wire_name(r.kind)) + ", but " +
                     std::string(r.reason) + "; a capability the host cannot execute must not be configured on");
  return {};
}

}  // namespace

// ---- shared validation ----

ConfigResult<void> validate_governance_policy(const ResolvedGovernancePolicy& g, std::uint32_t governance_rules) {
  std::uint64_t count = std::uint64_t{g.rules.size()} + g.rate_limits.size() + g.constraints.size();
  if (count > governance_rules)
    return bound_exceeded("governance policy declares " + str(count) +
                          " rules/limits/constraints; the resolved governance_rules bound is " + str(governance_rules));
  for (const PolicyRule& r : g.rules)
    if (r.tool_pattern.empty()) return invalid("governance rule tool_pattern must not be empty");
  for (const std::string& t : g.vetoed_tools)
    if (t.empty()) return invalid("governance vetoed_tools entries must not be empty");
  for (const RateLimitSpec& l : g.rate_limits) {
    if (l.tool.empty()) return invalid("governance rate limit tool must not be empty");
    if (l.window_ms == 0) return invalid("governance rate limit for " + l.tool + " has a zero window");
  }
  for (const ParamConstraint& c : g.constraints) {
    if (c.tool().empty()) return invalid("governance constraint tool must not be empty");
    if (c.param_path().empty()) return invalid("governance constraint param_path must not be empty");
    const std::string at = c.tool() + "." + c.param_path();
    // An enum constraint needs at least one permitted value. A range needs at least one bound, and
    // min must not exceed max when both are given. For example, min 5 with max 3 is refused, and
    // min alone passes. Other constraint variants are not checked here.
    if (const auto* e = std::get_if<EnumParam>(&c.v)) {
      if (e->values.empty()) return invalid("enum constraint on " + at + " lists no permitted value, so every call is denied");
    } else if (const auto* r = std::get_if<RangeParam>(&c.v)) {
      if (r->min_micros && r->max_micros && *r->min_micros > *r->max_micros)
        return invalid("range constraint on " + at + " has min_micros " + str(*r->min_micros) + " above max_micros " +
                       str(*r->max_micros));
      if (!r->min_micros && !r->max_micros) return invalid("range constraint on " + at + " bounds nothing");
    }
  }
  return {};
}

ConfigResult<void> validate_resource_quota(const ResourceQuota& q) {
  // Compared only when both caps are present. For example, 8 concurrent with 4 total is refused,
  // and absent total leaves concurrent unchecked. The tighten patch reruns this, so lowering total
  // below concurrent is refused there too.
  if (q.max_concurrent_subagents && q.max_total_subagents && *q.max_concurrent_subagents > *q.max_total_subagents)
    return invalid("resource_quota.max_concurrent_subagents (" + str(*q.max_concurrent_subagents) +
                   ") exceeds max_total_subagents (" + str(*q.max_total_subagents) +
                   "); the concurrent cap can never be reached");
  if (q.max_spawn_depth && *q.max_spawn_depth == 0)
    return invalid("resource_quota.max_spawn_depth must be positive; omit it for no depth cap");
  if (q.memory_writes_per_window && q.memory_writes_per_window->window_ms == 0)
    return invalid("resource_quota.memory_writes_per_window.window_ms must be positive");
  return {};
}

ConfigResult<ResolvedMemoryPolicy> resolve_memory_policy(const std::optional<MemoryPolicy>& authored,
                                                         const ResolvedMemoryPolicy& defaults) {
  // The default parameter plays the base role here, as in the other resolvers.
  ResolvedMemoryPolicy m = defaults;
  if (authored) {
    const MemoryPolicy& a = *authored;
    merge(m.stale_warning_days, a.stale_warning_days);
    merge(m.retrieval_top_k, a.retrieval_top_k);
    merge(m.validation_enabled, a.validation_enabled);
    merge(m.max_content_bytes, a.max_content_bytes);
    merge(m.max_name_length, a.max_name_length);
    // The threshold is optional, so a present value replaces it and an absent one keeps the
    // default.
    if (a.promotion_recall_threshold) m.promotion_recall_threshold = a.promotion_recall_threshold;
  }
  if (m.retrieval_top_k == 0) return invalid("memory_policy.retrieval_top_k must be positive");
  // Zero sizes are refused only while validation is enabled; with it off they are accepted.
  if (m.validation_enabled && (m.max_content_bytes == 0 || m.max_name_length == 0))
    return invalid(
        "memory_policy validation is enabled but max_content_bytes / max_name_length is zero, which rejects every "
        "write");
  if (m.promotion_recall_threshold && *m.promotion_recall_threshold == 0)
    return invalid("memory_policy.promotion_recall_threshold must be positive; omit it to disable promotion suggestions");
  return m;
}

// ---- resolution ----

ConfigResult<ResolvedOperationConfig> resolve_operation_config(const OperationConfig& a,
                                                               const ResolvedOperationConfig& base,
                                                               const AbsoluteLimits& limits) {
  ResolvedOperationConfig c;
  c.artifact_set_binding = a.artifact_set_binding;
  // Must run first: the governance count, the catalogs and the contracts below read the collection
  // limits it resolves.
  KTRY(c.kernel_limits, resolve_kernel_limits(a.kernel_limits, limits));
  KTRY(c.execution_policy, resolve_execution_policy(a.execution_policy, base.execution_policy));

  // An absent section keeps the base policy verbatim, hide flag included. A present one is
  // overlaid with keep_hide false, so omitting hide_denied_tools turns it off.
  c.governance_policy =
      a.governance_policy ? overlay_governance(base.governance_policy, *a.governance_policy, false) : base.governance_policy;
  KTRY_VOID(validate_governance_policy(c.governance_policy, c.kernel_limits.collection_limits.governance_rules));

  KTRY(c.scheduler_policy, resolve_scheduler_policy(a.scheduler_policy, base.scheduler_policy));

  // Unlike the other sections, the resource quota is replaced whole, not merged field by field.
  c.resource_quota = a.resource_quota ? *a.resource_quota : base.resource_quota;
  KTRY_VOID(validate_resource_quota(c.resource_quota));

  // The grant has no base: an absent one leaves c.budget_grant default-constructed. A present one
  // needs a reservation id and, if tokens is given, a nonzero amount.
  if (a.budget_grant) {
    if (a.budget_grant->reservation_id.empty()) return invalid("budget_grant.reservation_id must not be empty");
    if (a.budget_grant->tokens && *a.budget_grant->tokens == 0)
      return invalid("budget_grant.tokens must be positive; a zero grant is a refused admission, not a configuration");
    c.budget_grant = a.budget_grant;
  }

  c.signal_policy = a.signal_policy ? overlay_signal(base.signal_policy, *a.signal_policy) : base.signal_policy;
  KTRY_VOID(check_signal(c.signal_policy));

  // Depends on the execution policy resolved above for the context window size.
  KTRY(c.context_policy,
       resolve_context_policy(a.context_policy, base.context_policy, c.execution_policy.max_context_tokens));
  KTRY(c.recovery_policy, resolve_recovery_policy(a.recovery_policy, base.recovery_policy));
  KTRY(c.payload_policy, resolve_payload_policy(a.payload_policy, base.payload_policy));
  KTRY(c.memory_policy, resolve_memory_policy(a.memory_policy, base.memory_policy));
  KTRY(c.feature_policy, resolve_feature_policy(a.feature_policy, base.feature_policy));

  const ResolvedCollectionLimits& cl = c.kernel_limits.collection_limits;
  // The sets hold views into a's catalogs, not into c's copies, and stay usable only while a does.
  // The tool set is filled first because the skill, contract and stable-id checks read it.
  NameSet tool_names;
  KTRY_VOID(check_tool_catalog(a.tool_catalog, cl.tool_catalog, tool_names));
  NameSet skill_names;
  KTRY_VOID(check_skill_catalog(a.skill_catalog, cl, tool_names, skill_names));
  KTRY_VOID(check_host_effect_support(a.host_effect_support));
  KTRY_VOID(check_contracts(a.verification_contracts, c.kernel_limits.max_collection_entries, tool_names, skill_names));

  // A memory-enabled feature policy needs a memory_access binding.
  if (c.feature_policy.memory_enabled && !a.memory_access)
    return invalid("feature_policy.memory_enabled is true but no memory_access binding was configured");

  // The requirement rows read the catalogs and bindings; they are copied in first and
  // the whole record is dropped on refusal.
  c.tool_catalog = a.tool_catalog;
  c.skill_catalog = a.skill_catalog;
  c.verification_contracts = a.verification_contracts;
  c.host_effect_support = a.host_effect_support;
  c.memory_access = a.memory_access;
  KTRY_VOID(check_host_effect_requirements(c));

  // Checked last against the tool set built above. A stable id that is not a declared tool refuses
  // the whole resolution.
  for (const std::string& id : c.feature_policy.stable_core_tool_ids)
    if (!tool_names.contains(id))
      return invalid("feature_policy.stable_core_tool_ids names " + id + ", which the tool catalog does not declare");
  return c;
}

// ---- live patches ----

ConfigResult<std::uint64_t> apply_live_policy_patch(ResolvedOperationConfig& live, std::uint64_t& revision,
                                                    const ApplyPolicyPatchCommand& command) {
  // A compare-and-increment guard: the patch names the revision it was built from. On any refusal
  // neither live nor revision changes, because each branch validates a copy before assigning.
  if (command.expected_revision != revision)
    return invalid("policy revision mismatch: patch expects " + str(command.expected_revision) +
                   ", the operation is at " + str(revision) + "; re-read the policy and rebase the patch");
  const LivePolicyPatch& patch = command.patch;
  // Only the patched section is built anew; it replaces the live one on success.
  if (const auto* p = std::get_if<ReplaceSignalPolicy>(&patch.v)) {
    // Overlaid on the live section, so deadline_escalation falls back to its live value while
    // queue_max and ttl_ms come only from the patch.
    ResolvedSignalPolicy s = overlay_signal(live.signal_policy, p->policy);
    KTRY_VOID(check_signal(s));
    live.signal_policy = s;
  } else if (const auto* p = std::get_if<ReplaceGovernancePolicy>(&patch.v)) {
    // keep_hide true, so a patch that omits hide_denied_tools leaves the live setting alone,
    // unlike boot resolution.
    ResolvedGovernancePolicy g = overlay_governance(live.governance_policy, p->policy, true);
    KTRY_VOID(validate_governance_policy(g, live.kernel_limits.collection_limits.governance_rules));
    live.governance_policy = std::move(g);
  } else if (const auto* p = std::get_if<TightenResourceQuota>(&patch.v)) {
    // Works on a copy of the live quota and installs it only after every cap and the quota
    // invariants pass.
    ResourceQuota q = live.resource_quota;
    const std::tuple<std::string_view, const std::optional<std::uint32_t>*, std::optional<std::uint32_t>*> caps[] = {
        {"max_concurrent_subagents", &p->max_concurrent_subagents, &q.max_concurrent_subagents},
        {"max_total_subagents", &p->max_total_subagents, &q.max_total_subagents},
        {"max_spawn_depth", &p->max_spawn_depth, &q.max_spawn_depth},
        {"max_workflow_nodes", &p->max_workflow_nodes, &q.max_workflow_nodes},
    };
    for (const auto& [name, given, slot] : caps) {
      // An absent entry leaves that cap as it is. A cap that is currently absent may be set to any
      // value, since there is nothing to exceed. For example, live max_total_subagents 10 refuses
      // 12 and accepts 8.
      if (!*given) continue;
      if (*slot && **given > **slot)
        return invalid("policy patch raises " + std::string(name) + " from " + str(**slot) + " to " + str(**given) +
                       "; a live quota change may only tighten \u2014 growing one is a reservation fact and needs its "
                       "own contract");
      *slot = *given;
    }
    KTRY_VOID(validate_resource_quota(q));
    live.resource_quota = q;
  } else if (const auto* p = std::get_if<ReplaceRecoveryPolicy>(&patch.v)) {
    // tail_bounds is refused outright. Only the two attempt counts merge, and they are rechecked
    // against the shared ceiling.
    if (p->policy.tail_bounds)
      return invalid("recovery_policy.tail_bounds is boot-only: it is frozen in the genesis record and cannot be patched live");
    ResolvedRecoveryPolicy r = live.recovery_policy;
    merge(r.provider_recovery_attempts, p->policy.provider_recovery_attempts);
    merge(r.output_recovery_attempts, p->policy.output_recovery_attempts);
    KTRY_VOID(check_recovery(r));
    live.recovery_policy = r;
  }
  // One increment per accepted patch; the new revision is what the next patch must name as
  // expected.
  revision = base::sat_inc(revision);
  return revision;
}

}  // namespace kernel::config
