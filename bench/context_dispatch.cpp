// Cost of context dispatch on requests whose rendered context holds about 10 KB and about
// 1 MB of turns (half of them in the frozen prefix, one history entry and one selection
// per turn). Each figure is a ratio to a reference measured in the same run: parsing the
// same request text into a value tree, canonical-encoding it and SHA-256 of the bytes.
//   prepare   context_prepare_json's bridge on the request text
//   verify    context_verify_json's bridge on the effect and the recorded answer
// Prints nanoseconds per operation and the ratio to the reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sha256.hpp"
#include "context/dispatch.hpp"
#include "context/snapshot.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "timing.hpp"

namespace {

using namespace kernel;

struct Figure {
  double ns;
  double reference;
};

template <class R, class F>
Figure compare(R&& reference, F&& step, double seconds) {
  const auto c = bench_timing::compare_best(reference, step, seconds);
  return Figure{c.work_ns, c.reference_ns};
}

volatile std::size_t g_sink = 0;

std::string digest(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// A request whose turns hold about `bytes` of text.
std::string request_text(std::size_t bytes) {
  context::RenderedContext rc;
  rc.system_stable = "You are a careful agent.";
  rc.system_knowledge = "notes";
  context::ContextCandidate c;
  c.operation_id = "op";
  c.step_id = "op:step:3";
  c.input_sequence = 3;
  c.state.task_state = digest("task");
  c.state.state = {context::ContextEntryRef{"state:task_state:" + c.state.task_state, c.state.task_state,
                                            context::ContextEntrySource::State, 0}};
  std::size_t total = 0;
  for (std::uint32_t i = 0; total < bytes; ++i) {
    effects::ProviderMessage m;
    m.role = i % 2 ? types::MessageRole::Assistant : types::MessageRole::User;
    m.content = "turn " + std::to_string(i) + ": " + std::string(180, static_cast<char>('a' + i % 26));
    total += m.content.size();
    rc.turns.push_back(base::Shared<effects::ProviderMessage>(std::move(m)));
    const std::string d = digest(std::to_string(i));
    const std::string id = "history:" + std::to_string(i) + ":" + d;
    c.state.history.push_back(context::ContextEntryRef{id, d, context::ContextEntrySource::History, i});
    c.selections.push_back(context::ContextSelection{id, context::ContextSelectionAction::Include, "history_rendered"});
  }
  rc.frozen_prefix_len = static_cast<std::uint32_t>(rc.turns.size() / 2);
  c.state.digest = context::context_state_record(c.state).value();
  c.runtime_inputs = digest("runtime");
  c.policy_digest = digest("policy");
  std::vector<config::ToolSchema> tools = {config::ToolSchema{"search", "Search.", {}}};
  c.rendered_snapshot = digest(context::provider_projection_value(rc, tools).value());
  auto prefix = context::cache_prefix_projection(rc.system_stable, rc.system_knowledge,
                                                 std::span(rc.turns.data(), *rc.frozen_prefix_len));
  c.cache_prefix = context::CachePrefixBoundary{digest(prefix.value()), *rc.frozen_prefix_len};
  c.input_budget_tokens = 100000;
  c.projected_tokens = 5000;
  c.pressure_ppm = 50000;
  effects::CallProviderEffect effect;
  effect.context_candidate = base::Shared<context::ContextCandidate>(std::move(c));
  effect.context = base::Shared<context::RenderedContext>(std::move(rc));
  effect.tools = std::move(tools);
  const std::string fp = digest("request");
  return R"({"effect":)" + json::write_json(effect) + R"(,"request_fingerprint":")" + fp +
         R"(","provider_route":{"provider":"p","model":"m"},"prompt_measurement":{"requestFingerprint":")" + fp +
         R"(","inputTokens":4321,"source":{"kind":"native","provider":"p"},"confidence":"exact"}})";
}

// Parse into a value tree, canonical JSON, SHA-256.
void reference(const std::string& text) {
  json::Arena arena;
  auto tree = json::parse(text, arena, json::Form::Tree);
  auto bytes = json::canonical_json(*tree);
  g_sink = g_sink + base::sha256_hex(bytes.value()).size();
}

void report(const char* name, std::size_t bytes, const Figure& f) {
  std::printf("%-8s %8zu B  %12.0f ns  reference %12.0f ns  %s\n", name, bytes, f.ns, f.reference,
              bench_timing::versus(f.ns, f.reference, "the reference").c_str());
}

}  // namespace

int main() {
  for (std::size_t size : {std::size_t{10} * 1024, std::size_t{1024} * 1024}) {
    const std::string text = request_text(size);
    auto answer = context::prepare_context_dispatch(text);
    if (!answer.ok()) {
      std::fprintf(stderr, "%s\n", answer.error().c_str());
      return 1;
    }
    const std::size_t at = text.find(",\"request_fingerprint\"");
    const std::string verify = text.substr(0, at) + ",\"preparation\":" + answer.value() + "}";
    if (!context::verify_context_dispatch(verify).ok()) return 1;
    const double seconds = size > 100000 ? 3.0 : 1.5;
    report("prepare", text.size(), compare([&] { reference(text); },
                                           [&] { g_sink = g_sink + context::prepare_context_dispatch(text).value().size(); },
                                           seconds));
    report("verify", verify.size(), compare([&] { reference(verify); },
                                            [&] { g_sink = g_sink + context::verify_context_dispatch(verify).value().size(); },
                                            seconds));
  }
  return 0;
}
