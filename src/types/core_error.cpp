/*
 * Builds CoreError's display text by visiting the variant. Each alternative appends its fixed
 * prefix and then its fields. rho is printed in fixed notation with two decimals, and the token
 * counts go through append_u64.
 */
#include "types/core_error.hpp"

#include <charconv>
#include <type_traits>

#include "base/invariant.hpp"
#include "json/write.hpp"

namespace kernel::types {

namespace {

// Fixed-point with exactly two digits after the point.
void append_fixed2(double x, std::string& out) {
  // In fixed notation the largest double has 309 integer digits; with a sign, the point and two
  // decimals it stays within 400 bytes.
  char buf[400];
  // Rounds to two places, so 0.956 becomes "0.96" and 12345.678 becomes "12345.68".
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  KERNEL_ASSERT(r.ec == std::errc(), "a double fits the fixed-point buffer");
  out.append(buf, r.ptr);
}

}  // namespace

void CoreError::fmt(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ContextPressure>) {
          out += "context pressure exceeded: rho=";
          append_fixed2(e.rho, out);
        } else if constexpr (std::is_same_v<E, ToolDenied>) {
          // The tool name and reason are inserted raw without escaping, so a quote inside the name
          // appears as is.
          out += "tool '" + e.tool + "' denied by governance: " + e.reason;
        } else if constexpr (std::is_same_v<E, SignalRouting>) {
          out += "signal routing failed: " + e.message;
        } else if constexpr (std::is_same_v<E, OrchestrationCycle>) {
          out += "orchestration cycle detected in task graph";
        } else if constexpr (std::is_same_v<E, TokenBudgetExhausted>) {
          out += "token budget exhausted: used=";
          json::append_u64(e.used, out);
          out += ", limit=";
          json::append_u64(e.limit, out);
        } else if constexpr (std::is_same_v<E, InvalidConfiguration>) {
          out += "invalid configuration: " + e.message;
        } else if constexpr (std::is_same_v<E, SessionNotFound>) {
          out += "session not found: " + e.session_id;
        } else {
          out += "serialization error: " + e.error.text();
        }
      },
      v);
}

}  // namespace kernel::types
