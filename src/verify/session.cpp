/*
 * Reads session-log lines into typed events and checks them against the journal's chain outcomes:
 * check_provider_attempts yields C6.1 to C6.3, and check_invocation_adjacency yields C8. Each
 * check indexes the chains by operation id, walks every stream's events in order, and sorts what
 * it finds into violations, degradations and verified counts. Any violation fails the rule;
 * missing or unverifiable evidence degrades it; otherwise it passes. A line that is not a JSON
 * object is counted as unparseable, while an object with a missing or unknown kind still becomes
 * an event.
 */
#include "verify/session.hpp"

#include <unordered_map>
#include <unordered_set>

#include "json/reader.hpp"

namespace kernel::verify {
namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// The route of a run_started or provider_attempt: "route" must be an object; its
// "routeId" when present (a text, or none), else its "route_id".
std::optional<std::string> event_route(const json::Node& object) {
  const json::Node* route = object.find("route");
  if (route == nullptr || route->kind != json::Kind::Map) return std::nullopt;
  // A present routeId wins even when it is not a string; the result is then no route, and route_id
  // is not consulted.
  if (const json::Node* id = route->find("routeId"))
    return id->kind == json::Kind::Str ? std::optional<std::string>(std::string(id->str())) : std::nullopt;
  return string_member(*route, "route_id");
}

// Operation id to its chain outcome; the unattributed group takes no part.
using ChainIndex = std::unordered_map<std::string_view, const ChainOutcome*>;
// Keys are views into the chains' segment ids, so the chains must outlive the index. When ids
// repeat, emplace keeps the first chain.
ChainIndex index_chains(const std::vector<ChainOutcome>& chains) {
  ChainIndex index;
  for (const ChainOutcome& c : chains)
    if (!c.segment.unattributed) index.emplace(c.segment.operation_id, &c);
  return index;
}

// unpinned is used only by the C6.3 findings.
struct AttemptFindings {
  std::vector<std::string> violations;
  std::vector<std::string> degradations;
  std::uint64_t verified = 0;
  std::uint64_t unpinned = 0;
};

// Precedence: any violation fails, no attempts at all degrades, degradations or unpinned attempts
// degrade, else pass. For example, 3 verified with 1 unpinned gives "3 attempt(s) verified for
// in-run route stability; 1 attempt(s) unverifiable (no pinned run route)".
RuleOutcome from_attempt_findings(const AttemptFindings& f, const char* code, std::uint64_t total,
                                  std::string_view name) {
  if (!f.violations.empty()) return {code, RuleStatus::Fail, join_findings(f.violations)};
  if (total == 0)
    return {code, RuleStatus::Degraded,
            "no provider_attempt events in any stream \xE2\x80\x94 a pre-0.2.63 log carries none (C7); " +
                std::string(name) + " unchecked"};
  if (!f.degradations.empty() || f.unpinned > 0) {
    std::string tail = join_findings(f.degradations);
    if (f.unpinned > 0) {
      if (!tail.empty()) tail += "; ";
      tail += dec(f.unpinned) + " attempt(s) unverifiable (no pinned run route)";
    }
    return {code, RuleStatus::Degraded, dec(f.verified) + " attempt(s) verified for " + std::string(name) + "; " + tail};
  }
  return {code, RuleStatus::Pass,
          dec(f.verified) + " attempt(s) verified \xE2\x80\x94 " + std::string(name) + " holds across every stream"};
}

// Rule names spliced into the C6 detail texts.
constexpr std::string_view kC61 = "attempt\xE2\x86\x94journal effect correspondence";
constexpr std::string_view kC62 = "attempt fingerprint\xE2\x86\x94prompt_measured join";
constexpr std::string_view kC63 = "in-run route stability";

}  // namespace

// An absent key or a non-string value both give nothing.
std::optional<std::string> string_member(const json::Node& object, std::string_view key) {
  const json::Node* v = object.find(key);
  if (v == nullptr || v->kind != json::Kind::Str) return std::nullopt;
  return std::string(v->str());
}

std::optional<SessionEvent> read_session_line(std::string_view line) {
  // The parse tree lives in an arena seeded with this stack buffer.
  alignas(16) char initial[1024];
  json::Arena arena(initial, sizeof initial);
  auto parsed = json::parse(line, arena, json::Form::Tree);
  if (!parsed.ok() || parsed.value().kind != json::Kind::Map) return std::nullopt;
  const json::Node& o = parsed.value();
  SessionEvent e;
  const json::Node* kind = o.find("kind");
  // A map without a string kind still counts as an event, with the default kind and no fields.
  if (kind == nullptr || kind->kind != json::Kind::Str) return e;
  const std::string_view k = kind->str();
  if (k == "run_started") {
    e.kind = SessionEvent::Kind::RunStarted;
    e.route = event_route(o);
  } else if (k == "provider_attempt") {
    e.kind = SessionEvent::Kind::ProviderAttempt;
    e.effect_id = string_member(o, "effect_id");
    e.request_fingerprint = string_member(o, "request_fingerprint");
    e.route = event_route(o);
  } else if (k == "prompt_measured") {
    e.kind = SessionEvent::Kind::PromptMeasured;
    const json::Node* m = o.find("measurement");
    if (m != nullptr && m->kind == json::Kind::Map) {
      // As with routes, a present camelCase key wins even when it is not a string.
      if (const json::Node* f = m->find("requestFingerprint"))
        e.request_fingerprint = f->kind == json::Kind::Str ? std::optional<std::string>(std::string(f->str())) : std::nullopt;
      else
        e.request_fingerprint = string_member(*m, "request_fingerprint");
    }
  } else if (k == "llm_completed") {
    e.kind = SessionEvent::Kind::LlmCompleted;
    e.effect_id = string_member(o, "effect_id");
    e.invocation_id = string_member(o, "invocation_id");
  }
  return e;
}

// Every line yields either one event or one unparseable count, never both.
SessionLog read_session_log(const std::vector<std::string>& lines) {
  SessionLog log;
  for (const std::string& line : lines) {
    if (auto e = read_session_line(line))
      log.events.push_back(std::move(*e));
    else
      ++log.unparseable;
  }
  return log;
}

std::vector<RuleOutcome> check_provider_attempts(const std::vector<SessionLog>& logs,
                                                 const std::vector<ChainOutcome>& chains) {
  const ChainIndex index = index_chains(chains);
  AttemptFindings c61, c62, c63;
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < logs.size(); ++s) {
    const std::string stream = "stream #" + dec(s) + ": ";
    // Built from the whole stream before any attempt is checked, so a prompt_measured that comes
    // after an attempt still matches it. Matches never cross streams.
    std::unordered_set<std::string_view> fingerprints;
    for (const SessionEvent& e : logs[s].events)
      if (e.kind == SessionEvent::Kind::PromptMeasured && e.request_fingerprint) fingerprints.insert(*e.request_fingerprint);
    // pinned holds the route of the latest run_started that had one, and current the route of the
    // run now in progress. A run_started without a route clears current, leaving its attempts
    // unpinned.
    std::optional<std::string> pinned, current;
    for (const SessionEvent& e : logs[s].events) {
      if (e.kind == SessionEvent::Kind::RunStarted) {
        if (e.route) {
          // Routes A then B across two run_started events give a degradation, not a violation, and
          // B becomes the pinned route.
          if (pinned && *pinned != *e.route)
            c63.degradations.push_back(stream + "run resumed on route " + *e.route + " (was " + *pinned +
                                       ") \xE2\x80\x94 a cross-resume change, degraded per Q3");
          pinned = e.route;
          current = e.route;
        } else {
          current.reset();
        }
        continue;
      }
      if (e.kind != SessionEvent::Kind::ProviderAttempt) continue;
      // C6.1: the attempt's effect was published by the journal's re-plan.
      if (!e.effect_id) {
        c61.violations.push_back(stream +
                                 "provider_attempt without effect_id \xE2\x80\x94 the writers mint it from the kernel "
                                 "effect, so a keyless attempt is forged evidence");
      } else if (auto split = split_effect_id(*e.effect_id); !split) {
        c61.violations.push_back(stream + "attempt names " + *e.effect_id +
                                 ", which is not in the `operation:step:N:effect:M` vocabulary");
      } else {
        const std::string op(split->first);
        auto it = index.find(split->first);
        if (it == index.end()) {
          c61.degradations.push_back(stream + "attempt names " + *e.effect_id + ", but operation " + op +
                                     " has no journal segment (the journal may cover a subset of the session)");
        } else if (!it->second->replan) {
          c61.degradations.push_back(stream + "segment " + op + " could not be re-planned, so " + *e.effect_id +
                                     "'s publication is unverifiable");
        } else if (it->second->replan->published_effects.count(*e.effect_id)) {
          ++c61.verified;
        } else if (split->second > it->second->replan->tip_step) {
          c61.degradations.push_back(stream + "attempt names " + *e.effect_id + " at step " + dec(split->second) +
                                     ", past the journal's tip (step " + dec(it->second->replan->tip_step) +
                                     ") \xE2\x80\x94 a prefix cannot disprove it");
        } else {
          c61.violations.push_back(stream + "attempt names " + *e.effect_id + ", but the deterministic re-plan of " +
                                   op + " never published it \xE2\x80\x94 the attempt is unmoored from the journal");
        }
      }
      // Used in the C6.2 and C6.3 texts, so a keyless attempt is still checked for its fingerprint
      // and route.
      const std::string label = e.effect_id ? *e.effect_id : std::string("(no effect_id)");
      // C6.2: the attempt's fingerprint was measured in this stream.
      if (!e.request_fingerprint)
        c62.violations.push_back(stream + "provider_attempt " + label +
                                 " without request_fingerprint \xE2\x80\x94 the writers require it (G2)");
      else if (fingerprints.count(*e.request_fingerprint))
        ++c62.verified;
      else
        c62.violations.push_back(stream + "attempt " + label + " carries fingerprint " + *e.request_fingerprint +
                                 ", but no prompt_measured in this session carries it");
      // C6.3: the attempt ran on the route its run is pinned to.
      if (!e.route || !current)
        ++c63.unpinned;
      else if (*e.route == *current)
        ++c63.verified;
      else
        c63.violations.push_back(stream + "attempt " + label + " ran on route " + *e.route + " inside a run pinned to " +
                                 *current + " \xE2\x80\x94 an in-run route change is a violation (Q3)");
      // Counts every provider_attempt, whatever its findings.
      ++total;
    }
  }
  // Returned in the order C6.1, C6.2, C6.3.
  return {from_attempt_findings(c61, "C6.1", total, kC61), from_attempt_findings(c62, "C6.2", total, kC62),
          from_attempt_findings(c63, "C6.3", total, kC63)};
}

RuleOutcome check_invocation_adjacency(const std::vector<SessionLog>& logs, const std::vector<ChainOutcome>& chains) {
  const ChainIndex index = index_chains(chains);
  std::vector<std::string> violations, degradations;
  std::uint64_t completed = 0, legacy = 0, first_try = 0, retried = 0;
  for (std::size_t s = 0; s < logs.size(); ++s) {
    const std::string stream = "stream #" + dec(s) + ": ";
    for (const SessionEvent& e : logs[s].events) {
      if (e.kind != SessionEvent::Kind::LlmCompleted) continue;
      ++completed;
      if (!e.invocation_id || !e.effect_id) {
        ++legacy;
        continue;
      }
      const std::string& I = *e.invocation_id;
      const std::string& E = *e.effect_id;
      // An invocation id equal to its effect id is a chain that closed at its first try, and needs
      // no journal lookup.
      if (I == E) {
        ++first_try;
        continue;
      }
      const std::string claims = stream + "llm_completed claims invocation " + I + " \xE2\x86\x92 " + E;
      auto si = split_effect_id(I), se = split_effect_id(E);
      if (!si || !se) {
        violations.push_back(claims + ", but one of the pair is not in the `operation:step:N:effect:M` vocabulary");
        continue;
      }
      if (si->first != se->first) {
        violations.push_back(claims + " \xE2\x80\x94 an invocation chain cannot cross operations");
        continue;
      }
      // Only step numbers are compared. For head op:step:2:effect:0 and effect op:step:2:effect:1
      // the steps are equal, so this is a violation.
      if (se->second <= si->second) {
        violations.push_back(claims + ", but the selected effect does not follow the chain head");
        continue;
      }
      const std::string op(si->first);
      auto it = index.find(si->first);
      if (it == index.end()) {
        degradations.push_back(stream + "operation " + op +
                               " has no journal segment (the journal may cover a subset of the session)");
        continue;
      }
      if (!it->second->replan) {
        degradations.push_back(stream + "segment " + op + " could not be re-planned, so the invocation " + I +
                               " \xE2\x86\x92 " + E + " is unverifiable");
        continue;
      }
      const ReplanEvidence& ev = *it->second->replan;
      // A head resolved to completion is a violation. Any other resolution, a head published but
      // not yet resolved, or a head past the tip goes on to check the selected effect; an
      // unpublished head within the tip is a violation.
      if (auto head = ev.resolutions.find(I); head != ev.resolutions.end()) {
        if (head->second == ResolutionClass::ProviderCompleted || head->second == ResolutionClass::OtherSuccess) {
          violations.push_back(claims + ", but " + I +
                               " resolved to completion \xE2\x80\x94 a completed effect closes its invocation; "
                               "nothing chains from it");
          continue;
        }
      } else if (ev.published_effects.count(I)) {
        degradations.push_back(stream + "chain head " + I +
                               " is published but its resolution has not landed in the journal (the planes are not "
                               "synchronised)");
      } else if (si->second > ev.tip_step) {
        degradations.push_back(stream + "chain head " + I + " claims step " + dec(si->second) +
                               ", past the journal's tip (step " + dec(ev.tip_step) + ")");
      } else {
        violations.push_back(stream + "llm_completed claims invocation head " + I +
                             ", but the deterministic re-plan of " + op + " never published it");
        continue;
      }
      // A resolved selected effect counts as a verified retry. One that is published, or lies past
      // the tip, is only degraded; otherwise it is a violation.
      if (ev.resolutions.count(E))
        ++retried;
      else if (ev.published_effects.count(E) || se->second > ev.tip_step)
        degradations.push_back(stream + "selected effect " + E +
                               " is not resolved in the journal (the planes are not synchronised)");
      else
        violations.push_back(stream + "llm_completed selects " + E + ", but the deterministic re-plan of " + op +
                             " never published it");
    }
  }
  // Same precedence as the C6 rules: violations, then no events at all, then degradations or
  // legacy events, then pass.
  if (!violations.empty()) return {"C8", RuleStatus::Fail, join_findings(violations)};
  if (completed == 0)
    return {"C8", RuleStatus::Degraded,
            "no llm_completed events in any stream \xE2\x80\x94 invocation adjacency unchecked"};
  if (!degradations.empty() || legacy > 0) {
    std::string tail = join_findings(degradations);
    if (legacy > 0) {
      if (!tail.empty()) tail += "; ";
      tail += dec(legacy) + " llm_completed event(s) without invocation_id/effect_id (pre-0.2.63 fields \xE2\x80\x94 C7)";
    }
    return {"C8", RuleStatus::Degraded,
            dec(retried) + " retried invocation(s) verified, " + dec(first_try) + " first-try chain(s) closed; " + tail};
  }
  return {"C8", RuleStatus::Pass,
          dec(retried) + " retried invocation(s) verified end-to-end, " + dec(first_try) +
              " first-try chain(s) closed"};
}

}  // namespace kernel::verify
