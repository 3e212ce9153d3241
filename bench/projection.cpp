// The canonical writers of the journal, each measured against writing the same value
// with the generic canonical writer (+ SHA-256) from a value tree parsed once, in the
// same run, so the ratio holds on a noisy machine.
//   input    canonical input bytes + input digest of a resolve_effect input whose tools
//            success is about 1 KB, and about 1 MB                      (target <= 1.3)
//   outcome  effect_outcome_digest of the same outcomes                  (target <= 1.3)
//   step     planned_step_json + canonical bytes + step digest of a step with a
//            call_provider effect (200 context entries, 50 rendered turns) and ten
//            observations (two forms written)                            (target <= 2.0)
//   readback PlannedStep::deserialize + project_planned_step of a step with a
//            call_provider effect of about 1 MB of messages and tools and 1,000
//            observations, against parsing the same text into buffered content
//            with the shared reader                                       (target <= 2.0)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input/normalized.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "projection/digests.hpp"
#include "projection/planned_step.hpp"
#include "projection/projection.hpp"
#include "projection/step_samples.hpp"
#include "wire/digest.hpp"
#include "timing.hpp"

namespace {

namespace json = kernel::json;
namespace projection = kernel::projection;
namespace input = kernel::input;

volatile std::size_t g_sink = 0;

std::string prose(std::size_t bytes, int seed) {
  std::string out;
  static const char* words[] = {"result", "line", "value", "kernel", "\\\"quoted\\\"", "path/to/file", "\\n", "\\t", "42"};
  int i = seed;
  while (out.size() < bytes) {
    out += words[i % 9];
    out += ' ';
    i = i * 7 + 3;
  }
  return out;
}

// A stored resolve_effect input whose tools success holds `results` inline results of
// `bytes` bytes of output each.
std::string resolve_input(int results, std::size_t bytes) {
  std::string s = R"({"operation_id":"op-1","input_id":"in-9","observed_at_ms":"1700000000000","input":{"kind":"resolve_effect","effect_id":"op-1:effect:17","outcome":{"status":"succeeded","result":{"kind":"tools","results":[)";
  for (int i = 0; i < results; ++i) {
    if (i) s += ',';
    const std::string id = "call-" + std::to_string(i);
    s += R"({"kind":"inline","call_id":")" + id + R"(","result":{"output":")" + prose(bytes, i) +
         R"(","durable_content":{"blocks":[{"type":"text","text":"t"},{"type":"image","source":{"kind":"url","url":"https://example.invalid/)" +
         id + R"(.png"},"media_type":"image/png"}]},"is_error":false,"disposition":"recoverable"}})";
  }
  s += R"(],"measurements":[)";
  for (int i = 0; i < results; ++i) {
    if (i) s += ',';
    s += R"({"call_id":"call-)" + std::to_string(i) + R"(","tokens":)" + std::to_string(900 + i) + "}";
  }
  return s + "]}}}}";
}

void report(const char* name, double ours, double base, double target) {
  std::printf("%-34s %10.1f us  baseline %10.1f us  %s (target: at most %.1fx slower)\n", name, ours * 1e6,
              base * 1e6, bench_timing::versus(ours, base, "the baseline").c_str(), target);
}

// The baseline: the generic canonical writer over a value tree parsed once, + SHA-256.
double baseline(const std::string& canonical_text, double min_seconds) {
  auto tree = json::parse_json(canonical_text);
  const json::Node root = tree.value().root();
  return bench_timing::seconds_per_call(
      [&] {
        auto bytes = json::canonical_json(root);
        g_sink = g_sink + kernel::wire::sha256_digest_string(bytes.value()).size();
      },
      min_seconds);
}

void bench_input(const char* label, int results, std::size_t bytes, double min_seconds) {
  auto stored = input::NormalizedInput::from_canonical_bytes(resolve_input(results, bytes));
  if (!stored.ok()) {
    std::printf("input does not decode: %s\n", stored.error().message.c_str());
    return;
  }
  const input::NormalizedInput& in = stored.value();
  const std::string canon = in.canonical_bytes().value();
  const double base = baseline(canon, min_seconds);
  const double ours = bench_timing::seconds_per_call(
      [&] {
        auto b = in.canonical_bytes();
        g_sink = g_sink + kernel::wire::Digest::of_bytes(b.value()).str().size();
      },
      min_seconds);
  std::printf("input %s: %zu bytes\n", label, canon.size());
  report("  canonical input bytes + digest", ours, base, 1.3);

  const auto& outcome = std::get<kernel::effects::ResolveEffect>(in.input.v).outcome;
  const std::string outcome_canon = json::canonical_bytes(outcome).value();
  const double obase = baseline(outcome_canon, min_seconds);
  const double oours = bench_timing::seconds_per_call(
      [&] { g_sink = g_sink + projection::effect_outcome_digest(outcome).value().str().size(); }, min_seconds);
  report("  effect_outcome_digest", oours, obase, 1.3);
}

void bench_step(double min_seconds) {
  projection::PlannedStep step;
  step.root_kind = projection::RootKind::Agent;
  step.focus = projection::ExecutionFocus{projection::AgentTurnFocus{"root"}};
  auto observations = projection::samples::observations();
  for (std::size_t i = 0; i < 10; ++i) step.observations.push_back(observations[i % observations.size()]);
  step.disposition.v = projection::EffectsDisposition{
      {projection::samples::effect_from_kind_text(projection::samples::call_provider_text(200, 50, 400), 1)}};
  const std::string canon = projection::planned_step_canonical_bytes(step).value();
  const double base = baseline(canon, min_seconds);
  const double ours = bench_timing::seconds_per_call(
      [&] {
        std::string text = projection::planned_step_json(step);
        auto b = projection::planned_step_canonical_bytes(step);
        g_sink = g_sink + text.size() + kernel::wire::Digest::of_bytes(b.value()).str().size();
      },
      min_seconds);
  std::printf("planned step: %zu canonical bytes\n", canon.size());
  report("  text + canonical bytes + digest", ours, base, 2.0);
}

void bench_readback(double min_seconds) {
  projection::PlannedStep step;
  step.root_kind = projection::RootKind::Agent;
  step.focus = projection::ExecutionFocus{projection::AgentTurnFocus{"root"}};
  auto observations = projection::samples::observations();
  for (std::size_t i = 0; i < 1000; ++i) step.observations.push_back(observations[i % observations.size()]);
  step.disposition.v = projection::EffectsDisposition{
      {projection::samples::effect_from_kind_text(projection::samples::call_provider_text(400, 400, 2400), 1)}};
  const std::string text = projection::planned_step_json(step);
  const double base = bench_timing::seconds_per_call(
      [&] {
        json::Arena arena;
        auto n = json::parse(text, arena, json::Form::Content);
        g_sink = g_sink + n.value().len;
      },
      min_seconds);
  const double ours = bench_timing::seconds_per_call(
      [&] {
        auto projected = projection::project_planned_step(text);
        g_sink = g_sink + projected.value().size();
      },
      min_seconds);
  std::printf("planned step read back: %zu bytes\n", text.size());
  report("  decode + projection", ours, base, 2.0);
}

}  // namespace

int main() {
  const double min_seconds = 0.3;
  bench_input("~1 KB", 1, 700, min_seconds);
  bench_input("~1 MB", 230, 4096, min_seconds);
  bench_step(min_seconds);
  bench_readback(min_seconds);
  return 0;
}
