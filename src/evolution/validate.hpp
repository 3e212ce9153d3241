// The evolution validator: rules E1 to E8 over a decoded bundle, and the request body
// that decodes a bundle and answers the "evolution-report/v1" report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "evolution/records.hpp"

namespace kernel::evolution {

enum class EvolutionVerdict : std::uint8_t { Pass, Fail, Unavailable };

struct EvolutionViolation {
  std::string code;  // "E1" .. "E8"
  std::string detail;
};

struct EvolutionReport {
  std::string schema = "evolution-report/v1";
  EvolutionVerdict verdict = EvolutionVerdict::Pass;
  std::vector<EvolutionViolation> violations;  // in the order found
};

// Every rule over the whole bundle; what it finds is data, never an error.
EvolutionReport validate_evolution_bundle(const EvolutionBundle& bundle);

// For each artifact version, in list order: whether a lineage cycle is reachable from
// its digest along parent links (each digest resolving to the last version holding it).
std::vector<bool> lineage_cycles(const std::vector<ArtifactVersion>& artifacts);

// The report's compact JSON: schema, verdict, violations (code, detail), in that order.
std::string write_evolution_report(const EvolutionReport& report);

// Decodes the request text as one bundle (nesting budget over the whole text, dropped
// members included), validates it and answers the report text; a bundle that does not
// decode is the error "invalid evolution bundle: {reader message}".
base::Result<std::string, std::string> validate_evolution_request(std::string_view request);

}  // namespace kernel::evolution
