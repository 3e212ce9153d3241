// Cost of the operation configuration, each figure against a reference measured in the
// same run.
//   resolve typical    resolving a decoded authored configuration (every section given,
//                      32 tools, 8 skills with 2 grants, 12 governance entries, 2 contracts
//                      of 3 phases) and writing the resolved value as canonical JSON;
//                      reference: canonical-writing and SHA-256-hashing that value alone
//   resolve at bounds  the same for 65,536 tools, 65,536 skills allowing 4 tools each and
//                      a contract of 65,536 phases; the ratio should stay near the typical one
//   journal decode     parse of the resolved value's canonical bytes as buffered content
//                      and `ResolvedOperationConfig::from_content`; reference: parsing the
//                      same bytes into a value tree alone
//   checkpoint decode  parse into a value tree and `ResolvedOperationConfig::from_value`;
//                      same reference
// Prints nanoseconds per operation and the ratio to the reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "config/resolve.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "wire/digest.hpp"
#include "timing.hpp"

namespace {

using namespace kernel;

// One timed result, in nanoseconds per operation: the measured work and the reference it is judged
// against.
struct Figure {
  double ns;
  double reference;
};

// Passes the reference first and the work second to bench_timing::compare_best, with `seconds` as
// its time budget, and keeps only the two per-operation times.
template <class R, class F>
Figure compare(R&& reference, F&& step, double seconds) {
  const auto c = bench_timing::compare_best(reference, step, seconds);
  return Figure{c.work_ns, c.reference_ns};
}

// The benchmarks add each result into this volatile value, so the compiler cannot drop the work
// being timed.
volatile std::size_t g_sink = 0;

// Authored configuration text with every section present. It has 32 tools whose schemas require
// `path`, and 8 skills that each carry the same grant twice. Governance holds 4 rules, 4 rate
// limits and 4 constraints, which makes the 12 entries. There are 2 contracts of 3 phases each.
std::string typical_config() {
  std::string tools, skills, unlocks;
  for (int i = 0; i < 32; ++i) {
    if (i) tools += ',';
    tools += R"({"name":"tool)" + std::to_string(i) + R"(","description":"does thing )" + std::to_string(i) +
             R"(","parameters":{"type":"object","properties":{"path":{"type":"string"},"n":{"type":"integer"}},"required":["path"]}})";
  }
  // One grant object, appended twice to every skill, so each skill has two grants with the same
  // id.
  const std::string grant =
      R"({"id":"cap","kind":"tool","resource":"tool1","actions":["invoke","cancel"],"constraints":[],"lease":null,"delegatable":false,"issuer":"host"})";
  for (int i = 0; i < 8; ++i) {
    if (i) skills += ',';
    skills += R"({"name":"skill)" + std::to_string(i) + R"(","description":"skill","allowed_tools":["tool1","tool2"],"capability_grants":[)" +
              grant + "," + grant + R"(],"effort":3,"estimated_tokens":1000})";
  }
  return R"({"execution_policy":{"max_turns":40,"max_wall_ms":"600000","entropy_watch":{"enabled":true}},)"
         R"("governance_policy":{"default_action":"deny","vetoed_tools":["rm","dd"],)"
         R"("rules":[["tool1","allow"],["tool2","allow"],["tool*","ask_user"],["*","deny"]],)"
         R"("rate_limits":[["tool1",10,"60000"],["tool2",5,"1000"],["tool3",1,"1000"],["tool4",2,"5000"]],)"
         R"("constraints":[["required","tool1","path"],["enum","tool2","mode",["a","b"]],["range","tool3","n",0,100],["required","tool4","path"]]},)"
         R"("scheduler_policy":{"age_weight":5},"resource_quota":{"max_spawn_depth":2,"max_total_subagents":8},)"
         R"("budget_grant":{"reservation_id":"r","tokens":"100000"},"signal_policy":{"queue_max":16},)"
         R"("context_policy":{"preserve_recent_turns":3},"recovery_policy":{"provider_recovery_attempts":2},)"
         R"("payload_policy":{"preview_bytes":1024},"kernel_limits":{"max_input_bytes":1048576},)"
         R"("memory_access":{"binding_id":"m","capabilities":{"read":true,"write":true}},"memory_policy":{"retrieval_top_k":3},)"
         R"("tool_catalog":[)" + tools + R"(],"skill_catalog":[)" + skills + R"(],)"
         R"("verification_contracts":[["c1",[["p1",["tool1"]],["p2",["skill1"]],["p3"]]],["c2",[["p1"],["p2"],["p3",["tool3"]]]]],)"
         R"("feature_policy":{"memory_enabled":true,"stable_core_tool_ids":["tool1"]},)"
         R"("host_effect_support":{"supported":["call_provider","execute_tools","request_approval","spawn_tasks","preempt_tasks",)"
         R"("persist_memory","query_memory","load_payload","evaluate_milestone"]}})";
}

// The bounds case: 65,536 tools in the one-element array form, and 65,536 skills each allowing t1,
// t2, their own tN and t9. It ends with one contract of 65,536 phases, where phase i names tool
// ti.
std::string bounds_config() {
  std::string s = R"({"tool_catalog":[)";
  for (int i = 0; i < 65536; ++i) {
    if (i) s += ',';
    s += R"(["t)" + std::to_string(i) + R"("])";
  }
  s += R"(],"skill_catalog":[)";
  for (int i = 0; i < 65536; ++i) {
    if (i) s += ',';
    s += R"({"name":"s)" + std::to_string(i) + R"(","allowed_tools":["t1","t2","t)" + std::to_string(i) + R"(","t9"]})";
  }
  s += R"(],"verification_contracts":[["c",[)";
  for (int i = 0; i < 65536; ++i) {
    if (i) s += ',';
    s += R"(["p)" + std::to_string(i) + R"(",["t)" + std::to_string(i) + R"("]])";
  }
  s += R"(]]],"host_effect_support":{"supported":["call_provider","execute_tools","load_payload","evaluate_milestone"]}})";
  return s;
}

// Parses in Content form and decodes with OperationConfig::from_content. If either step fails it
// aborts; for the decode failure it first prints the error text.
config::OperationConfig decode(const std::string& text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  if (!n.ok()) std::abort();
  auto c = config::OperationConfig::from_content(*n);
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    std::abort();
  }
  return *c;
}

// Decodes the text and resolves it once outside the timing. The canonical bytes from that resolve
// are parsed into a tree for the reference. The reference canonical-writes that tree and hashes it
// with SHA-256. The work resolves again and canonical-writes the result, without hashing.
Figure resolve_figure(const std::string& text, double seconds) {
  const config::OperationConfig authored = decode(text);
  std::string written;
  {
    // Stopping here on a resolve error is what allows the timed lambda to dereference its result
    // unchecked.
    auto r = config::resolve_operation_config(authored, config::baseline_config(), config::kAbsoluteLimits);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::abort();
    }
    (void)r->write_canonical(written);
  }
  // `tree` lives in this arena and is read by the reference lambda, so the arena has to outlive
  // the compare call.
  json::Arena arena;
  auto tree = json::parse(written, arena, json::Form::Tree);
  return compare(
      [&] {
        std::string out;
        (void)json::write_canonical_json(*tree, 1, out);
        g_sink = g_sink + wire::Digest::of_bytes(out).str().size();
      },
      [&] {
        auto r = config::resolve_operation_config(authored, config::baseline_config(), config::kAbsoluteLimits);
        std::string out;
        (void)r->write_canonical(out);
        g_sink = g_sink + out.size();
      },
      seconds);
}

// Prints the work time, the reference time and the ratio text that bench_timing::versus builds
// from them.
void print(const char* name, Figure f) {
  std::printf("%-20s %12.0f ns   reference %12.0f ns   %s\n", name, f.ns, f.reference,
              bench_timing::versus(f.ns, f.reference, "the reference").c_str());
}

}  // namespace

int main() {
  // The typical case gets a 1.5 s budget. The bounds case gets 6 s because each resolve handles
  // three lists of 65,536 entries.
  const Figure typical = resolve_figure(typical_config(), 1.5);
  print("resolve typical", typical);
  const Figure bounds = resolve_figure(bounds_config(), 6.0);
  print("resolve at bounds", bounds);
  // Compares the two ratios, not raw times. If typical is 3x its reference and bounds is 3.3x,
  // then 3.3 goes to versus as the work and 3 as the reference.
  std::printf("%-20s against its reference, at bounds %s\n", "",
              bench_timing::versus(bounds.ns / bounds.reference, typical.ns / typical.reference, "typical").c_str());

  // The canonical bytes of the resolved typical configuration, built once outside all timing and
  // shared by the three decode lambdas below.
  std::string written;
  (void)config::resolve_operation_config(decode(typical_config()), config::baseline_config(), config::kAbsoluteLimits)
      ->write_canonical(written);
  // The shared reference for both decode figures. It builds a fresh arena on every run, the same
  // as the work lambdas do, so allocation cost sits on both sides.
  auto parse_only = [&] {
    json::Arena arena;
    auto n = json::parse(written, arena, json::Form::Tree);
    g_sink = g_sink + n->len;
  };
  // The journal path: Content-form parse followed by ResolvedOperationConfig::from_content.
  print("journal decode", compare(parse_only,
                                  [&] {
                                    json::Arena arena;
                                    auto n = json::parse(written, arena, json::Form::Content);
                                    auto c = config::ResolvedOperationConfig::from_content(*n);
                                    g_sink = g_sink + c->tool_catalog.size();
                                  },
                                  1.0));
  // The checkpoint path: Tree-form parse followed by from_value. Its reference is the same one the
  // journal figure uses, so the two ratios can be compared directly.
  print("checkpoint decode", compare(parse_only,
                                     [&] {
                                       json::Arena arena;
                                       auto n = json::parse(written, arena, json::Form::Tree);
                                       auto c = config::ResolvedOperationConfig::from_value(*n);
                                       g_sink = g_sink + c->tool_catalog.size();
                                     },
                                     1.0));
  return 0;
}
