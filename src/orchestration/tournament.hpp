// Single-elimination tournaments: the pairing of entrants round by round, and the
// bookkeeping a workflow run keeps for each started tournament node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "types/core_error.hpp"

namespace kernel::orchestration {

struct TournamentMatch {
  std::string a;
  std::string b;
  std::uint32_t index = 0;  // position in its round, from 0
  bool operator==(const TournamentMatch&) const = default;
};

struct TournamentStep {
  struct Round {
    std::uint32_t round = 0;
    std::vector<TournamentMatch> matches;
    bool operator==(const Round&) const = default;
  };
  struct Winner {
    std::uint32_t round = 0;
    std::string name;
    bool operator==(const Winner&) const = default;
  };
  std::variant<Round, Winner> v;
  bool operator==(const TournamentStep&) const = default;
};

struct Tournament {
  std::vector<std::string> entrants;  // still in, in seeding order
  std::vector<TournamentMatch> matches;
  std::optional<std::string> bye;
  std::uint32_t round = 0;
  bool complete = false;
  bool operator==(const Tournament&) const = default;

  // Pairs the entrants in order (the odd one out is the bye), or declares the single
  // entrant the winner.
  TournamentStep next_round();
  // Takes one winner per match in match order; the winners and then the bye are the next
  // round's entrants. Refusals leave the tournament unchanged.
  base::Result<TournamentStep, types::CoreError> record_round(std::vector<std::string> winners);
};

using NodeIndex = std::uint64_t;

struct TournamentState {
  std::vector<NodeIndex> entrants;  // entrant nodes, in entrant task order
  std::vector<NodeIndex> judges;    // judge nodes of the current round, in match order
  std::vector<std::optional<std::string>> winners;  // per match of the current round
  std::optional<Tournament> tournament;  // absent until every entrant finished
  std::uint64_t pending_entrants = 0;
  std::uint64_t pending_judges = 0;
  bool operator==(const TournamentState&) const = default;
};

}  // namespace kernel::orchestration
