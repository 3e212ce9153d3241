// The core's internal error: eight failures, each with one fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "json/error.hpp"

namespace kernel::types {

// fmt appends to an existing string, so callers can add a prefix first. text() is the same output
// in a fresh string.
struct CoreError {
  struct ContextPressure {
    // Displayed with exactly two decimals after rounding.
    double rho = 0;
  };
  struct ToolDenied {
    std::string tool;
    std::string reason;
  };
  struct SignalRouting {
    std::string message;
  };
  // Carries no data; its text is fixed.
  struct OrchestrationCycle {};
  // Both counts are displayed as unsigned decimals, up to 18446744073709551615.
  struct TokenBudgetExhausted {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
  };
  struct InvalidConfiguration {
    std::string message;
  };
  struct SessionNotFound {
    std::string session_id;
  };
  struct Serialization {
    json::Error error;
  };
  std::variant<ContextPressure, ToolDenied, SignalRouting, OrchestrationCycle, TokenBudgetExhausted,
               InvalidConfiguration, SessionNotFound, Serialization>
      v;

  // Appends the display text.
  void fmt(std::string& out) const;
  // Builds the text by calling fmt on an empty string.
  std::string text() const {
    std::string out;
    fmt(out);
    return out;
  }
};

}  // namespace kernel::types
