// Decoding a `resolve_effect` payload as the host input reads it: the text parsed into
// buffered content, then decoded into the typed `ResolveEffect`. Measured against parsing
// the same bytes into a value tree in the same run, so the ratio holds on a noisy machine.
//   tools     a tools success of about 1 MB: 200 inline results (4 KB outputs with durable
//             content), 50 external results, one measurement per call
//   provider  a provider success of about 300 KB: a 64 KB assistant message with 128 tool
//             calls whose arguments are nested objects of about 1 KB
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "effects/outcome.hpp"
#include "json/reader.hpp"
#include "timing.hpp"

namespace {

namespace json = kernel::json;
namespace effects = kernel::effects;

// Prose with the escapes real tool output carries (newlines, quotes, a tab).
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

std::string tools_success() {
  std::string s = R"({"effect_id":"op-1:effect:17","outcome":{"status":"succeeded","result":{"kind":"tools","results":[)";
  for (int i = 0; i < 250; ++i) {
    if (i) s += ',';
    const std::string id = "call-" + std::to_string(i);
    if (i < 200) {
      s += R"({"kind":"inline","call_id":")" + id + R"(","result":{"output":")" + prose(4096, i) +
           R"(","durable_content":{"blocks":[{"type":"text","text":")" + prose(256, i + 1) +
           R"("},{"type":"image","source":{"kind":"url","url":"https://example.invalid/img/)" + id +
           R"(.png"},"media_type":"image/png"}]},"is_error":false,"disposition":"recoverable"}})";
    } else {
      s += R"({"kind":"external","call_id":")" + id + R"(","payload_ref":"blob/)" + id +
           R"(","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","original_size":"1048576","preview":")" +
           prose(512, i) + R"(","is_error":false,"disposition":"recoverable"})";
    }
  }
  s += R"(],"measurements":[)";
  for (int i = 0; i < 250; ++i) {
    if (i) s += ',';
    s += R"({"call_id":"call-)" + std::to_string(i) + R"(","tokens":)" + std::to_string(900 + i) + "}";
  }
  s += "]}}}";
  return s;
}

std::string nested_arguments(int i) {
  std::string s = R"({"query":")" + prose(500, i) + R"(","options":{"limit":)" + std::to_string(i) +
                  R"(,"ratio":0.25,"flags":[true,false,null],"inner":{"path":"/srv/data/)" + std::to_string(i) +
                  R"(","depth":3,"tags":["a","b","c"],"deeper":{"x":1,"y":-2,"z":[1,2,3,{"w":")" + prose(600, i + 2) +
                  R"("}]}}},"notes":")" + prose(600, i + 5) + R"("})";
  return s;
}

std::string provider_success() {
  std::string s = R"({"effect_id":"op-1:effect:3","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":)"
                  R"({"kind":"completed","message":{"role":"assistant","content":")" +
                  prose(65536, 1) + R"(","tool_calls":[)";
  for (int i = 0; i < 128; ++i) {
    if (i) s += ',';
    s += R"({"call_id":"call-)" + std::to_string(i) + R"(","name":"search_files","arguments":)" + nested_arguments(i) + "}";
  }
  s += R"(]},"observed_input_tokens":120000,"observed_output_tokens":4000,"stop_reason":"tool_use"}}}})";
  return s;
}

void report(const char* name, const std::string& text, double limit) {
  std::uint64_t sink = 0;
  auto decode = [&] {
    json::Arena arena;
    auto n = json::parse(text, arena, json::Form::Content);
    auto r = effects::ResolveEffect::from_content(n.value());
    if (!r.ok()) {
      std::printf("%s: %s\n", name, r.error().text().c_str());
      std::exit(1);
    }
    sink += r->effect_id.str().size();
  };
  auto tree = [&] {
    auto j = json::parse_json(text);
    sink += j.value().root().len;
  };
  // Alternating rounds, the best of each kept: both sides see the same machine.
  double decode_s = 1e9, tree_s = 1e9;
  for (int round = 0; round < 6; ++round) {
    decode_s = std::min(decode_s, bench_timing::seconds_per_call(decode, 0.1));
    tree_s = std::min(tree_s, bench_timing::seconds_per_call(tree, 0.1));
  }
  if (sink == 42) std::puts("");
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("%s success (%.2f MB)\n", name, mb);
  std::printf("  text -> content -> ResolveEffect:  %8.1f MB/s\n", mb / decode_s);
  std::printf("  parse_json into a value tree:      %8.1f MB/s\n", mb / tree_s);
  std::printf("  decode: %s (target: at most %.1fx slower)\n", bench_timing::versus(decode_s, tree_s, "parse_json").c_str(),
              limit);
}

}  // namespace

int main() {
  report("tools", tools_success(), 1.5);
  report("provider", provider_success(), 2.0);
  return 0;
}
