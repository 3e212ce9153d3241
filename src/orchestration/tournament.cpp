/*
 * Runs a single-elimination bracket. next_round pairs entrants[2k] with entrants[2k+1] and sets an
 * odd last entrant aside as the bye, or marks the tournament complete when one entrant is left.
 * record_round checks a full slate of winners against the current matches, then makes the winners
 * and the bye the next round's entrants and advances.
 */
#include "orchestration/tournament.hpp"

#include <utility>

#include "base/saturating.hpp"

namespace kernel::orchestration {

namespace {

types::CoreError invalid(std::string message) {
  return types::CoreError{types::CoreError::InvalidConfiguration{std::move(message)}};
}

}  // namespace

TournamentStep Tournament::next_round() {
  if (entrants.size() == 1) {
    complete = true;
    return TournamentStep{TournamentStep::Winner{round, entrants.front()}};
  }
  // The round advances only when matches are produced, so a Winner step reports the round of the
  // final match.
  round = base::sat_inc(round);
  matches.clear();
  const std::size_t pairs = entrants.size() / 2;
  matches.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k)
    matches.push_back(TournamentMatch{entrants[2 * k], entrants[2 * k + 1], static_cast<std::uint32_t>(k)});
  if (entrants.size() % 2 == 1)
    bye = entrants.back();
  else
    bye.reset();
  return TournamentStep{TournamentStep::Round{round, matches}};
}

base::Result<TournamentStep, types::CoreError> Tournament::record_round(std::vector<std::string> winners) {
  // Every check runs before any field changes, which is why a refusal leaves the tournament as it
  // was.
  if (complete) return base::err(invalid("tournament already complete"));
  if (winners.size() != matches.size())
    return base::err(invalid("expected " + std::to_string(matches.size()) + " winner(s) for round " +
                             std::to_string(round) + ", got " + std::to_string(winners.size())));
  for (std::size_t i = 0; i < winners.size(); ++i) {
    if (winners[i] != matches[i].a && winners[i] != matches[i].b)
      return base::err(invalid("winner '" + winners[i] + "' is not a participant in match " +
                               std::to_string(matches[i].index)));
  }
  entrants = std::move(winners);
  // The bye goes after the winners. For example, winners e1 and e2 with bye e4 give [e1, e2, e4],
  // so e4 sits out again.
  if (bye) {
    entrants.push_back(std::move(*bye));
    bye.reset();
  }
  matches.clear();
  return next_round();
}

}  // namespace kernel::orchestration
