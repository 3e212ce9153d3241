// Any bytes as a host configuring a governance pipeline and asking it about model-written
// tool calls, one call a line, fields cut at tabs:
//   r <pattern> <action>     a permission rule (an unknown action word is refused, as the host face does)
//   b <tool>                 a veto
//   l <tool> <max> <window>  a rate limit
//   q <tool> <path>          a required parameter
//   e <tool> <path> <v>...   allowed values
//   n <tool> <path> <lo> <hi>  a numeric range
//   t <now_ms>               the clock
//   ? <tool> <arguments>     evaluate (arguments as JSON text; text that does not parse is
//                            the host face's deny, and no stage runs)
// Evaluation is deterministic: a copy of the pipeline asked the same gives the same
// decision and ends equal.
#include <charconv>

#include "config/policy_action.hpp"
#include "governance/pipeline.hpp"
#include "json/reader.hpp"
#include "support.hpp"

namespace {

template <class N>
N number(const std::string& text) {
  N n{};
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::optional<double> bound(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return number<double>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  namespace gov = kernel::governance;
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() > 256) lines.resize(256);
  gov::GovernancePipeline pipeline;
  for (const std::string& line : lines) {
    const auto f = fuzz::split_fields(line);
    const std::string& op = f[0];
    auto at = [&](std::size_t i) -> const std::string& { return fuzz::field_at(f, i); };
    if (op == "r") {
      if (auto action = json::unit_from_str<config::PolicyAction>(at(2)); action.ok())
        pipeline.add_rule(at(1), action.value());
    } else if (op == "b") {
      pipeline.veto(at(1));
    } else if (op == "l") {
      pipeline.set_rate_limit(at(1), {number<std::uint64_t>(at(3)), number<std::uint32_t>(at(2))});
    } else if (op == "q" || op == "e" || op == "n") {
      gov::ParamCheck c;
      c.tool = at(1);
      c.param_path = at(2);
      if (op == "q") {
        c.kind = gov::ParamCheck::Kind::Required;
      } else if (op == "e") {
        c.kind = gov::ParamCheck::Kind::Enum;
        c.values.assign(f.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(f.size())), f.end());
      } else {
        c.kind = gov::ParamCheck::Kind::Range;
        c.min = bound(at(3));
        c.max = bound(at(4));
      }
      pipeline.add_constraint(std::move(c));
    } else if (op == "t") {
      pipeline.set_time(number<std::uint64_t>(at(1)));
    } else if (op == "?") {
      json::Arena arena;
      auto args = json::parse(at(2), arena);
      if (!args.ok()) continue;
      gov::GovernancePipeline twin = pipeline;
      const gov::GovernanceDecision a = pipeline.evaluate({at(1), args.value(), ""});
      const gov::GovernanceDecision b = twin.evaluate({at(1), args.value(), ""});
      if (!(a == b) || !(pipeline == twin)) fuzz::contract_broken("governance answered the same call two ways", line);
    }
  }
  return 0;
}
