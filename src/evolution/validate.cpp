/*
 * Checks an already decoded evolution bundle and writes the verdict as JSON. Each record's stored
 * digest is recomputed by building a compact JSON form with Form and hashing it. References
 * between records are resolved through digest indexes, each holding the last record with a given
 * digest, and artifact lineage is searched for cycles. Every problem becomes a coded violation,
 * appended in check order, and the verdict is Pass only when there are none.
 * validate_evolution_request decodes request text, returns an error string only when the text
 * cannot be decoded, and otherwise returns the written report.
 */
#include "evolution/validate.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/reader.hpp"
#include "wire/digest.hpp"

namespace kernel::evolution {

namespace {

// ---- hashed forms ----

class Form {
 public:
  // Accumulates the exact text a record's digest covers. first_ says whether the object being
  // written has had a member yet, so key() knows whether a comma goes before the next one.
  Form() { out_.reserve(512); }
  // Appends text verbatim. Used where the member-comma logic does not apply, such as the
  // activation array.
  Form& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // Key names are written unescaped, so they must be literal identifiers.
  Form& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return *this;
  }
  // Writes the value that follows a key; it leaves first_ alone.
  Form& str(std::string_view s) {
    json::write_json_string(s, out_);
    return *this;
  }
  Form& boolean(bool b) {
    out_ += b ? "true" : "false";
    return *this;
  }
  template <class T, class F>
  Form& list(const std::vector<T>& items, F&& each) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(items[i]);
    }
    out_ += ']';
    return *this;
  }
  Form& digests(const std::vector<ContentDigest>& ds) {
    return list(ds, [&](const ContentDigest& d) { str(d.str()); });
  }
  Form& strings(const std::vector<std::string>& ss) {
    return list(ss, [&](const std::string& s) { str(s); });
  }
  // An object written by `body` with its own member commas.
  template <class F>
  Form& object(F&& body) {
    bool saved = first_;
    first_ = true;
    out_ += '{';
    body();
    out_ += '}';
    first_ = saved;
    return *this;
  }
  // Lets encode_context_binding append straight into the form.
  std::string& out() { return out_; }
  // Compared as text in the sha256:-prefixed form, the same form the binding tests hash to.
  bool matches(const ContentDigest& stored) const { return wire::sha256_digest_string(out_) == stored.str(); }

 private:
  std::string out_;
  bool first_ = true;
};

// Covers the manifest members in field order; the version's own digest is not part of it.
bool version_ok(const ArtifactVersion& v) {
  Form f;
  const ArtifactManifest& m = v.manifest;
  f.object([&] {
    f.key("kind").str(json::unit_name(m.kind));
    f.key("payload_digest").str(m.payload_digest.str());
    f.key("parents").digests(m.parents);
    f.key("toolchain_digest").str(m.toolchain_digest.str());
    f.key("scope").str(m.scope);
  });
  return f.matches(v.digest);
}

// The hashed form is a bare array of {kind,digest} objects in stored order. Reordering or
// repeating references changes the digest, and an empty set hashes the text [].
bool set_ok(const ArtifactSet& s) {
  Form f;
  f.list(s.artifacts, [&](const ArtifactRef& r) {
    f.object([&] {
      f.key("kind").str(json::unit_name(r.kind));
      f.key("digest").str(r.digest.str());
    });
  });
  return f.matches(s.digest);
}

// Every field but the digest, in field order.
bool proposal_ok(const EvolutionProposal& p) {
  Form f;
  f.object([&] {
    f.key("base_artifact_set").str(p.base_artifact_set.str());
    f.key("candidate_artifact_set").str(p.candidate_artifact_set.str());
    f.key("objective").str(p.objective);
    f.key("change_manifest").str(p.change_manifest.str());
    f.key("proposer").str(p.proposer);
    f.key("constraints").strings(p.constraints);
  });
  return f.matches(p.digest);
}

// Contexts go through encode_context_binding, which includes each binding's stored digest and
// omits an absent cache prefix. So the run's digest covers the binding digests, while each binding
// is also checked on its own.
bool run_ok(const EvaluationRun& r) {
  Form f;
  f.object([&] {
    f.key("proposal").str(r.proposal.str());
    f.key("baseline_artifact_set").str(r.baseline_artifact_set.str());
    f.key("candidate_artifact_set").str(r.candidate_artifact_set.str());
    f.key("evaluator").str(r.evaluator.str());
    f.key("dataset").str(r.dataset.str());
    f.key("operation_ids").strings(r.operation_ids);
    f.key("contexts").list(r.contexts, [&](const EvaluationContextBinding& b) { encode_context_binding(b, f.out()); });
    f.key("evidence_refs").digests(r.evidence_refs);
  });
  return f.matches(r.digest);
}

// A projection digest that cannot be computed counts as a mismatch.
bool binding_ok(const EvaluationContextBinding& b) {
  auto d = context_binding_projection_digest(BindingProjection::of(b));
  return d.ok() && d.value() == b.digest;
}

bool fact_ok(const EvaluationFact& x) {
  Form f;
  f.object([&] {
    f.key("evaluation").str(x.evaluation.str());
    f.key("metrics").list(x.metrics, [&](const EvaluationMetric& m) {
      f.object([&] {
        f.key("name").str(m.name);
        f.key("baseline").str(m.baseline);
        f.key("candidate").str(m.candidate);
        f.key("improved").boolean(m.improved);
      });
    });
    f.key("gates").list(x.gates, [&](const EvaluationGate& g) {
      f.object([&] {
        f.key("name").str(g.name);
        f.key("required").boolean(g.required);
        f.key("passed").boolean(g.passed);
      });
    });
    f.key("replay_passed").boolean(x.replay_passed);
  });
  return f.matches(x.digest);
}

bool decision_ok(const PromotionDecision& d) {
  Form f;
  f.object([&] {
    f.key("proposal").str(d.proposal.str());
    f.key("evaluation_facts").digests(d.evaluation_facts);
    f.key("policy").str(d.policy.str());
    f.key("outcome").str(json::unit_name(d.outcome));
    f.key("selected_artifact_set").str(d.selected_artifact_set.str());
  });
  return f.matches(d.digest);
}

// Written as an array without keys: [operation_id, artifact_set, promotion_decision]. The record's
// own digest is not included.
bool activation_ok(const ActivationBinding& a) {
  Form f;
  f.raw("[").str(a.operation_id).raw(",").str(a.artifact_set.str()).raw(",").str(a.promotion_decision.str()).raw("]");
  return f.matches(a.digest);
}

// ---- lookups: stored digest to the last record holding it ----

template <class T>
std::unordered_map<std::string_view, const T*> index_of(const std::vector<T>& items) {
  std::unordered_map<std::string_view, const T*> m;
  m.reserve(items.size());
  for (const T& t : items) m[t.digest.str()] = &t;
  return m;
}

template <class T>
const T* find(const std::unordered_map<std::string_view, const T*>& m, const ContentDigest& d) {
  auto it = m.find(d.str());
  return it == m.end() ? nullptr : it->second;
}

// Violations keep the order in which the checks run.
struct Out {
  EvolutionReport& report;
  void add(const char* code, std::string detail) { report.violations.push_back({code, std::move(detail)}); }
};

std::string text(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

}  // namespace

std::vector<bool> lineage_cycles(const std::vector<ArtifactVersion>& artifacts) {
  // Nodes are the distinct version digests; a node's edges are the parents of the last
  // version holding its digest that name a node. A version gets its violation exactly
  // when a cycle is reachable from its node: strongly connected components (iterative),
  // completed sinks first, so a component is cyclic-reachable when it is itself cyclic
  // or one of its edges leads to a component already found to be.
  std::unordered_map<std::string_view, std::uint32_t> node;
  // Node numbers follow first appearance, and last keeps the last version for each digest. For
  // digests [x, y, x], x is node 0 and takes the third version's parents, and y is node 1.
  node.reserve(artifacts.size());
  std::vector<const ArtifactVersion*> last;
  for (const ArtifactVersion& v : artifacts) {
    auto [it, fresh] = node.try_emplace(v.digest.str(), static_cast<std::uint32_t>(last.size()));
    if (fresh)
      last.push_back(&v);
    else
      last[it->second] = &v;
  }
  const std::size_t n = last.size();
  // Compressed adjacency: node i's edges are edges[edge_start[i] .. edge_start[i+1]). Parents that
  // name no node are dropped here; missing parents are reported separately. The extra slot at n
  // lets the last node's range end be read the same way.
  std::vector<std::uint32_t> edge_start(n + 1, 0);
  std::vector<std::uint32_t> edges;
  for (std::size_t i = 0; i < n; ++i) {
    edge_start[i] = static_cast<std::uint32_t>(edges.size());
    for (const ContentDigest& p : last[i]->manifest.parents) {
      auto it = node.find(p.str());
      if (it != node.end()) edges.push_back(it->second);
    }
  }
  edge_start[n] = static_cast<std::uint32_t>(edges.size());

  // Marks a node not yet visited and, in comp, a node not yet assigned.
  constexpr std::uint32_t kUnseen = ~std::uint32_t{0};
  std::vector<std::uint32_t> index(n, kUnseen), low(n, 0), comp(n, kUnseen);
  std::vector<bool> on_stack(n, false), comp_bad;
  std::vector<std::uint32_t> stack;
  // Explicit frames replace recursion, so a long lineage does not deepen the call stack. next is
  // the frame's position in edges.
  struct Frame {
    std::uint32_t v, next;
  };
  std::vector<Frame> calls;
  std::uint32_t counter = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    calls.push_back({root, edge_start[root]});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      Frame& f = calls.back();
      std::uint32_t v = f.v;
      // Advances the current node's edge scan by one edge per step.
      if (f.next < edge_start[v + 1]) {
        std::uint32_t w = edges[f.next++];
        // Tree edge: number the child and descend into it.
        if (index[w] == kUnseen) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.push_back({w, edge_start[w]});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // v is the root of its component. The stack is popped down to v, and every popped node gets
      // the next component number.
      if (low[v] == index[v]) {
        auto c = static_cast<std::uint32_t>(comp_bad.size());
        std::size_t size = 0;
        for (;;) {
          std::uint32_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp[w] = c;
          ++size;
          if (w == v) break;
        }
        comp_bad.push_back(size > 1);  // self-loops are found below
      }
      calls.pop_back();
      // After a child finishes, its low flows up to the parent frame.
      if (!calls.empty()) low[calls.back().v] = std::min(low[calls.back().v], low[v]);
    }
  }
  // Components were numbered sinks first: every edge leaving a component leads to a
  // lower number, so one pass in numbering order settles reachability.
  const std::size_t comps = comp_bad.size();
  // Counting sort of nodes by component: first[c] is where component c starts in order. For comp =
  // [1, 0, 1], first becomes [0, 1, 3] and order becomes [1, 0, 2].
  std::vector<std::uint32_t> first(comps + 1, 0), order(n);
  for (std::uint32_t v = 0; v < n; ++v) ++first[comp[v] + 1];
  for (std::size_t c = 0; c < comps; ++c) first[c + 1] += first[c];
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) order[fill[comp[v]]++] = v;
  }
  // Components are visited in increasing number, so the flags of the components an edge leads to
  // are already final. An edge inside the same component only reads its size-based flag, and w ==
  // v catches a single-node self-loop.
  for (std::size_t c = 0; c < comps; ++c) {
    bool bad = comp_bad[c];
    for (std::uint32_t k = first[c]; k < first[c + 1] && !bad; ++k) {
      std::uint32_t v = order[k];
      for (std::uint32_t e = edge_start[v]; e < edge_start[v + 1] && !bad; ++e) {
        std::uint32_t w = edges[e];
        if (w == v || comp_bad[comp[w]]) bad = true;
      }
    }
    comp_bad[c] = bad;
  }
  std::vector<bool> out(artifacts.size());
  // Duplicate versions share a node and so share the answer. node.at cannot miss, since every
  // version's digest was inserted above.
  for (std::size_t i = 0; i < artifacts.size(); ++i) out[i] = comp_bad[comp[node.at(artifacts[i].digest.str())]];
  return out;
}

// Indexes are built before any check, so references can point forward in the bundle. Activations
// are not indexed, since nothing refers to them.
EvolutionReport validate_evolution_bundle(const EvolutionBundle& b) {
  EvolutionReport report;
  Out out{report};
  auto versions = index_of(b.artifacts);
  auto sets = index_of(b.artifact_sets);
  auto proposals = index_of(b.proposals);
  auto runs = index_of(b.evaluations);
  auto facts = index_of(b.facts);
  auto decisions = index_of(b.decisions);

  for (const ArtifactVersion& v : b.artifacts) {
    // One E2 per missing parent, so a missing parent listed twice is reported twice.
    if (!version_ok(v)) out.add("E1", text({"artifact ", v.digest.str(), " digest mismatch"}));
    for (const ContentDigest& p : v.manifest.parents)
      if (!find(versions, p)) out.add("E2", text({"artifact ", v.digest.str(), " has missing parent ", p.str()}));
  }
  std::vector<bool> cycles = lineage_cycles(b.artifacts);
  // Cycle violations come after all per-version checks, one for each version entry that reaches a
  // cycle.
  for (std::size_t i = 0; i < b.artifacts.size(); ++i)
    if (cycles[i]) out.add("E2", text({"artifact lineage contains a cycle at ", b.artifacts[i].digest.str()}));
  for (const ArtifactSet& s : b.artifact_sets) {
    if (!set_ok(s)) out.add("E1", text({"artifact set ", s.digest.str(), " digest mismatch"}));
    // References are resolved by digest only; the reference's kind is not compared with the
    // version's kind.
    for (const ArtifactRef& r : s.artifacts)
      if (!find(versions, r.digest)) out.add("E2", text({"artifact set ", s.digest.str(), " references missing ", r.digest.str()}));
  }
  for (const EvolutionProposal& p : b.proposals) {
    if (!proposal_ok(p)) out.add("E1", text({"proposal ", p.digest.str(), " digest mismatch"}));
    // One E3 covers either set being unknown.
    if (!find(sets, p.base_artifact_set) || !find(sets, p.candidate_artifact_set))
      out.add("E3", text({"proposal ", p.digest.str(), " references an unknown artifact set"}));
  }
  for (const EvaluationRun& r : b.evaluations) {
    const std::string& rd = r.digest.str();
    if (!run_ok(r)) out.add("E1", text({"evaluation ", rd, " digest mismatch"}));
    if (const EvolutionProposal* p = find(proposals, r.proposal)) {
      // The run must name the same two sets as its proposal. An unknown proposal gives a different
      // E4 instead.
      if (r.baseline_artifact_set != p->base_artifact_set || r.candidate_artifact_set != p->candidate_artifact_set)
        out.add("E4", text({"evaluation ", rd, " does not match its proposal"}));
    } else {
      out.add("E4", text({"evaluation ", rd, " references an unknown proposal"}));
    }
    // One E5 when any of the three lists is empty.
    if (r.operation_ids.empty() || r.contexts.empty() || r.evidence_refs.empty())
      out.add("E5", text({"evaluation ", rd, " has incomplete evidence"}));
    std::unordered_set<std::string_view> ops(r.operation_ids.begin(), r.operation_ids.end());
    std::unordered_set<std::string_view> evidence;
    evidence.reserve(r.evidence_refs.size());
    for (const ContentDigest& e : r.evidence_refs) evidence.insert(e.str());
    // The key is the execution input, a newline, then the operation id. The same input under two
    // operations is allowed; the same input twice under one operation is reported.
    std::unordered_set<std::string> seen_inputs;
    std::unordered_set<std::string_view> bound_ops;
    for (const EvaluationContextBinding& c : r.contexts) {
      const std::string& cd = c.digest.str();
      std::string pair = c.execution_input.str();
      pair += '\n';
      pair += c.operation_id;
      if (!seen_inputs.insert(std::move(pair)).second)
        out.add("E5", text({"evaluation ", rd, " repeats context input ", c.execution_input.str(), " for operation ",
                            c.operation_id}));
      if (!binding_ok(c)) out.add("E1", text({"evaluation context ", cd, " digest mismatch"}));
      if (!ops.count(c.operation_id))
        out.add("E5", text({"evaluation context ", cd, " references an unknown operation ", c.operation_id}));
      // Each of the seven required digests must appear among the run's evidence refs.
      for (const ContentDigest* d : {&c.execution_input, &c.context_state, &c.context_policy, &c.context_plan,
                                     &c.rendered_snapshot, &c.prompt_measurement, &c.provider_route})
        if (!evidence.count(d->str()))
          out.add("E5", text({"evaluation context ", cd, " is missing evidence reference ", d->str()}));
      // Checked only when a cache prefix is present.
      if (c.cache_prefix && !evidence.count(c.cache_prefix->str()))
        out.add("E5", text({"evaluation context ", cd, " is missing cache evidence reference ", c.cache_prefix->str()}));
      bound_ops.insert(c.operation_id);
    }
    // Set equality by size plus membership. For ops {a, b} with contexts binding only a, the sizes
    // 1 and 2 differ and E5 is added. A context naming an unknown operation also breaks equality,
    // so it is reported here as well.
    bool same = bound_ops.size() == ops.size();
    for (std::string_view o : bound_ops) same = same && ops.count(o);
    if (!same) out.add("E5", text({"evaluation ", rd, " does not bind every operation to a context"}));
  }
  for (const EvaluationFact& f : b.facts) {
    const std::string& fd = f.digest.str();
    if (!fact_ok(f)) out.add("E1", text({"fact ", fd, " digest mismatch"}));
    if (!find(runs, f.evaluation)) out.add("E5", text({"fact ", fd, " references an unknown evaluation"}));
    for (const EvaluationMetric& m : f.metrics) {
      // The break caps this check at one E6 per fact.
      if (m.baseline.empty() || m.candidate.empty()) {
        out.add("E6", text({"fact ", fd, " contains an incomplete metric"}));
        break;
      }
    }
  }
  for (const PromotionDecision& d : b.decisions) {
    const std::string& dd = d.digest.str();
    if (!decision_ok(d)) out.add("E1", text({"decision ", dd, " digest mismatch"}));
    const EvolutionProposal* p = find(proposals, d.proposal);
    if (!p) {
      out.add("E7", text({"decision ", dd, " references an unknown proposal"}));
      // Without a proposal, the remaining checks, which all need it, are skipped.
      continue;
    }
    if (d.evaluation_facts.empty()) out.add("E7", text({"decision ", dd, " has no evaluation facts"}));
    std::vector<const EvaluationFact*> found;
    for (const ContentDigest& fd : d.evaluation_facts)
      if (const EvaluationFact* f = find(facts, fd)) found.push_back(f);
    // Guarded so that an empty list is reported only once, above. A missing reference counts each
    // time it is repeated.
    if (!d.evaluation_facts.empty() && found.size() < d.evaluation_facts.size())
      out.add("E7", text({"decision ", dd, " references missing facts"}));
    if (d.outcome == PromotionOutcome::Promote) {
      // Promotion needs at least one found fact, and each found fact must have replay passed and
      // every required gate passed. Gates that are not required are ignored, and facts that were
      // not found take no part.
      bool passed = !found.empty();
      for (const EvaluationFact* f : found) {
        if (!f->replay_passed) passed = false;
        for (const EvaluationGate& g : f->gates)
          if (g.required && !g.passed) passed = false;
      }
      if (!passed) out.add("E7", text({"decision ", dd, " promotes without passing required gates"}));
    }
    // Checked for every outcome, not only Promote.
    if (d.selected_artifact_set != p->candidate_artifact_set)
      out.add("E7", text({"decision ", dd, " selects a non-candidate artifact set"}));
  }
  for (const ActivationBinding& a : b.activations) {
    const std::string& ad = a.digest.str();
    if (!activation_ok(a)) out.add("E1", text({"activation ", ad, " digest mismatch"}));
    const PromotionDecision* d = find(decisions, a.promotion_decision);
    // A decision backs an activation only if it promotes and selects the same artifact set. The
    // operation id is not checked against anything.
    if (!d)
      out.add("E8", text({"activation ", ad, " references an unknown decision"}));
    else if (d->outcome != PromotionOutcome::Promote || d->selected_artifact_set != a.artifact_set)
      out.add("E8", text({"activation ", ad, " is not backed by a promotion decision"}));
  }
  // Only Pass or Fail is set here.
  report.verdict = report.violations.empty() ? EvolutionVerdict::Pass : EvolutionVerdict::Fail;
  return report;
}

std::string write_evolution_report(const EvolutionReport& r) {
  // Indexed by the verdict's numeric value, so this array's order must follow the enum's order.
  static constexpr std::string_view kVerdict[] = {"pass", "fail", "unavailable"};
  std::string out = "{\"schema\":";
  json::write_json_string(r.schema, out);
  out += ",\"verdict\":";
  json::write_json_string(kVerdict[static_cast<std::size_t>(r.verdict)], out);
  out += ",\"violations\":[";
  for (std::size_t i = 0; i < r.violations.size(); ++i) {
    if (i) out += ',';
    out += "{\"code\":";
    json::write_json_string(r.violations[i].code, out);
    out += ",\"detail\":";
    json::write_json_string(r.violations[i].detail, out);
    out += '}';
  }
  out += "]}";
  return out;
}

base::Result<std::string, std::string> validate_evolution_request(std::string_view request) {
  // Initial arena storage on the stack; the arena is given the buffer's address and size.
  alignas(16) char initial[1024];
  json::Arena arena(initial, sizeof initial);
  json::Reader reader(request, arena);
  reader.limit_skipped(true);
  auto bundle = json::read_json<EvolutionBundle>(reader);
  if (bundle.ok()) {
    // finish runs only after a successful read, and it refuses any text left after the bundle.
    auto end = reader.finish();
    if (!end.ok()) return base::err("invalid evolution bundle: " + end.error().text());
  } else {
    return base::err("invalid evolution bundle: " + bundle.error().text());
  }
  // A bundle with violations still returns success; errors are only for text that does not decode.
  return write_evolution_report(validate_evolution_bundle(bundle.value()));
}

}  // namespace kernel::evolution
