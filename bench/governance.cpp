// Cost of the governance pipeline per tool call, against what the kernel already pays to
// journal that call: parsing its argument text, writing it as canonical JSON and hashing
// that with SHA-256. Both are measured in the same run, so the ratio holds on a noisy
// machine.
//   policy: 20 permission rules (none matches the called tool; the default allows),
//           10 constraints on the called tool, 50 vetoed names, per-tool limits for 20
//           tools (the called one included); arguments of about 300 bytes.
//   evaluate  one `evaluate` on already parsed arguments, the clock moving 10 ms a call
//   journal   parse + canonical write + SHA-256 of the same argument text
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/sha256.hpp"
#include "governance/pipeline.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "timing.hpp"

namespace {

namespace gov = kernel::governance;
namespace json = kernel::json;

constexpr const char* kArgs =
    R"({"path":"/srv/data/reports/2026/q4/summary.csv","mode":"read","encoding":"utf-8",)"
    R"("limits":{"max_bytes":65536,"timeout_ms":2500,"retries":2},"filters":[{"column":"region",)"
    R"("equals":"emea"},{"column":"revenue","above":1000.5}],"options":{"header":true,"delimiter":",",)"
    R"("quote":"\"","skip_rows":0},"request_id":"req-0001-aaaa-bbbb","note":"quarterly numbers"})";

gov::GovernancePipeline policy() {
  gov::GovernancePipeline p;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    p.add_rule(i % 3 == 0 ? "net_" + n + "*" : i % 3 == 1 ? "*_admin" + n : "shell" + n,
               i % 2 ? kernel::config::PolicyAction::Deny : kernel::config::PolicyAction::AskUser);
  }
  using K = gov::ParamCheck::Kind;
  p.add_constraint({"read_file", "path", K::Required, {}, {}, {}});
  p.add_constraint({"read_file", "mode", K::Enum, {"read", "stat", "list"}, {}, {}});
  p.add_constraint({"read_file", "encoding", K::Enum, {"utf-8", "latin-1", "ascii"}, {}, {}});
  p.add_constraint({"read_file", "limits.max_bytes", K::Range, {}, 1.0, 1048576.0});
  p.add_constraint({"read_file", "limits.timeout_ms", K::Range, {}, 0.0, 60000.0});
  p.add_constraint({"read_file", "limits.retries", K::Range, {}, 0.0, 5.0});
  p.add_constraint({"read_file", "filters.0.column", K::Required, {}, {}, {}});
  p.add_constraint({"read_file", "filters.1.above", K::Range, {}, 0.0, {}});
  p.add_constraint({"read_file", "options.delimiter", K::Enum, {",", ";", "\t"}, {}, {}});
  p.add_constraint({"read_file", "request_id", K::Required, {}, {}, {}});
  for (int i = 0; i < 50; ++i) p.veto("vetoed_tool_" + std::to_string(i));
  for (int i = 0; i < 19; ++i) p.set_rate_limit("tool_" + std::to_string(i), {60000, 100});
  p.set_rate_limit("read_file", {1000, 200});
  return p;
}

}  // namespace

int main() {
  gov::GovernancePipeline p = policy();
  json::Arena arena;
  const std::string text = kArgs;
  const json::Node args = json::parse(text, arena).value();
  std::uint64_t now = 0;
  std::uint64_t sink = 0;
  const double eval_ns = bench_timing::ns_per_call(
      [&] {
        now += 10;
        p.set_time(now);
        sink += static_cast<std::uint64_t>(p.evaluate({"read_file", args, ""}).kind);
      },
      0.5, 256);
  const double journal_ns = bench_timing::ns_per_call(
      [&] {
        json::Arena a;
        auto n = json::parse(text, a);
        auto canon = json::canonical_json(n.value());
        sink += kernel::base::sha256(canon.value())[0];
      },
      0.5, 256);
  if (sink == 42) std::puts("");
  std::printf("governance pipeline per tool call (%zu-byte arguments)\n", text.size());
  std::printf("  evaluate (parsed arguments):           %8.1f ns\n", eval_ns);
  std::printf("  parse + canonical write + SHA-256:     %8.1f ns\n", journal_ns);
  std::printf("  evaluate: %s (target: at least 2x faster)\n",
              bench_timing::versus(eval_ns, journal_ns, "parse + canonical write + SHA-256").c_str());
  return 0;
}
