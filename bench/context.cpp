// The context manager on a 1,000-message history: user texts, assistant messages with
// tool calls, tool results of 1 to 20 KB (plain, JSON and CJK), and some plain-text
// messages above the snip limit. Each figure is a ratio to counting the same messages'
// plain text with the token counter in the same run, so it holds on a noisy machine.
//   measure     note_history_references with counted tokens, per message
//   candidate   build_context_candidate (rendering included) on the measured history
//   collapse    ContextCollapse / AutoCompact towards 65% of the history
//   micro       MicroCompact, against counting the outputs it rewrites
//   snip        SnipCompact, with its number of counter calls
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "context/compaction.hpp"
#include "context/manager.hpp"
#include "context/measure.hpp"
#include "context/snapshot.hpp"
#include "context/text.hpp"
#include "json/reader.hpp"
#include "tokenizer/token_counter.hpp"
#include "timing.hpp"

namespace {

using namespace kernel;
using context::ContextManager;
using types::ContentPart;
using types::CoreMessage;
using types::MessageRole;

struct Rng {
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 17;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const char* kWords[] = {"parser", "build", "error", "src/lib.rs", "module", "the", "test", "fails", "decided",
                        "must", "value", "next", "output", "file", "config", "stream", "retry", "kernel"};
const char* kCjk[] = {"构建", "失败", "文件", "下一步", "必须", "测试", "模块", "输出", "决定"};

std::string prose(Rng& r, std::size_t bytes, bool cjk) {
  std::string out;
  while (out.size() < bytes) {
    if (cjk && r.below(3) == 0)
      out += kCjk[r.below(9)];
    else
      out += kWords[r.below(18)];
    out += r.below(12) == 0 ? ". " : " ";
  }
  return out;
}

// JSON as common tools print it, with a space after each separator.
std::string json_doc(Rng& r, std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ", ";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"" + kWords[r.below(18)] + "\", \"score\": " +
           std::to_string(r.below(1000)) + ".5, \"ok\": true, \"path\": \"src/" + kWords[r.below(18)] + ".rs\"}";
  }
  return out + "]";
}

json::Json args(Rng& r) {
  auto j = json::parse_json("{\"path\":\"src/" + std::string(kWords[r.below(18)]) + ".rs\",\"line\":" +
                            std::to_string(r.below(500)) + "}");
  return std::move(j).value();
}

std::vector<CoreMessage> history(std::size_t n) {
  Rng r;
  std::vector<CoreMessage> out;
  int call = 0;
  while (out.size() < n) {
    CoreMessage u;
    u.role = MessageRole::User;
    u.content.v = r.below(25) == 0 ? prose(r, 40000, false) : prose(r, 200, r.below(4) == 0);
    out.push_back(std::move(u));
    CoreMessage a;
    a.role = MessageRole::Assistant;
    a.content.v = prose(r, 120, false);
    const std::string id = "call-" + std::to_string(call++);
    a.tool_calls.push_back(types::ToolCall{id, kWords[r.below(18)], args(r)});
    out.push_back(std::move(a));
    CoreMessage t;
    t.role = MessageRole::Tool;
    const std::size_t size = 1024 + r.below(19 * 1024);
    const std::size_t kind = r.below(3);
    std::string output = kind == 0 ? json_doc(r, size) : prose(r, size, kind == 2);
    t.content.v = std::vector<ContentPart>{ContentPart{ContentPart::ToolResult{id, std::move(output), false, {}}}};
    out.push_back(std::move(t));
  }
  out.resize(n);
  return out;
}

// Runs the reference and the work alternately and compares their best times, so that
// a load change on the machine hits both.
template <class W, class R>
double ratio(W&& work, R&& reference, int rounds = 5) {
  double w = 1e30, r = 1e30;
  for (int i = 0; i < rounds; ++i) {
    r = std::min(r, bench_timing::best_of(1, reference));
    w = std::min(w, bench_timing::best_of(1, work));
  }
  return w / r;
}

class CountingCounter final : public tokenizer::TokenCounter {
 public:
  explicit CountingCounter(std::shared_ptr<const tokenizer::TokenCounter> inner) : inner_(std::move(inner)) {}
  std::uint32_t count(std::string_view text) const override {
    ++calls;
    return inner_->count(text);
  }
  std::string_view truncate(std::string_view text, std::uint32_t max_tokens) const override {
    ++calls;
    return inner_->truncate(text, max_tokens);
  }
  mutable std::size_t calls = 0;

 private:
  std::shared_ptr<const tokenizer::TokenCounter> inner_;
};

std::vector<std::string> rewritable_outputs(const ContextManager& m) {
  std::vector<std::string> out;
  for (const CoreMessage& msg : m.history.messages)
    if (const auto* parts = std::get_if<std::vector<ContentPart>>(&msg.content.v))
      for (const ContentPart& p : *parts)
        if (const auto* t = std::get_if<ContentPart::ToolResult>(&p.v)) out.push_back(t->output);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument 1 to 4 runs only that strategy, many times, and 5 the candidate (for a
  // profiler).
  const int only = argc > 1 ? std::atoi(argv[1]) : 0;
  const auto counter = tokenizer::load_shared_tokenizer();
  tokenizer::shared_token_counter();
  const std::vector<CoreMessage> msgs = history(1000);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const CoreMessage& m : msgs) {
    texts.push_back(context::message_plain_text(m));
    bytes += texts.back().size();
  }
  std::uint64_t sink = 0;
  const double base = bench_timing::best_of(3, [&] {
    for (const std::string& t : texts) sink += counter->count(t);
  });
  std::printf("context manager, 1,000 messages, %.1f MB of plain text; counting it takes %.1f ms\n",
              static_cast<double>(bytes) / 1e6, base * 1e3);

  auto count_all = [&] {
    for (const std::string& t : texts) sink += counter->count(t);
  };
  context::ContextSettings settings;
  ContextManager measured(settings, counter);
  const double measure = ratio(
      [&] {
        ContextManager m(settings, counter);
        for (const CoreMessage& msg : msgs) context::note_history_references(m, msg);
        measured = std::move(m);
      },
      count_all);
  std::printf("  measure    (note_history_references, counted):      %5.2f x count\n", measure);

  if (only == 5) {
    for (int i = 0; i < 50; ++i) sink += context::build_context_candidate(measured, "op", "s", 1, "p").ok();
    return 0;
  }
  const double candidate = ratio(
      [&] {
        auto c = context::build_context_candidate(measured, "op", "op:step:1", 1, "sha256:policy");
        sink += c.ok() ? c.value().candidate.projected_tokens : 0;
      },
      count_all);
  std::printf("  candidate  (render_prompt + build_context_candidate): %5.2f x count\n", candidate);

  const std::uint32_t target = static_cast<std::uint32_t>(measured.history.tokens * 0.65);
  for (int kind = 1; kind <= 4; ++kind) {
    if (only && kind != only) continue;
    ContextManager copy = measured;
    auto counting = std::make_shared<CountingCounter>(counter);
    const std::vector<std::string> outs = rewritable_outputs(copy);
    auto count_outputs = [&] {
      for (const std::string& o : outs) sink += counter->count(o);
    };
    std::size_t calls = 0;
    auto work = [&] {
      ContextManager m = copy;
      const auto& strategy = *m.compaction_strategies[kind - 1].strategy;
      counting->calls = 0;
      auto r = strategy.compress(m, target, m.max_context_tokens, m.protected_count, *counting);
      calls = counting->calls;
      sink += r.tokens_freed;
    };
    const double figure = kind == 2 ? ratio(work, count_outputs, only ? 20 : 3) : ratio(work, count_all, only ? 20 : 3);
    const char* names[] = {"", "snip      ", "micro     ", "collapse  ", "auto      "};
    std::printf("  %s (%s): %5.2f x count", names[kind], kind == 2 ? "vs rewritten outputs" : "vs history", figure);
    if (kind == 1) std::printf(", %zu counter calls", calls);
    std::printf("\n");
  }
  if (sink == 42) std::puts("");
  return 0;
}
