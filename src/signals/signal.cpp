/*
 * Gives the signal enums their names and the lookups from a name back to a value, and builds
 * runtime signal records with a given or freshly drawn id. Source, type and urgency names are
 * listed in describe and read through the json unit helpers. Disposition names come from a local
 * table indexed by value.
 */
#include "signals/signal.hpp"

#include <array>
#include <utility>

#include "base/uuid.hpp"

namespace kernel::signals {
namespace {

// The order must follow SignalDisposition's values, because name indexes this table by the enum's
// number.
constexpr std::array<std::string_view, kDispositionCount> kDispositionNames = {
    "ignore", "observe", "queue", "run", "interrupt", "interrupt_now", "dropped"};

}  // namespace

const json::UnitsMeta& describe(json::Tag<SignalSource>) {
  static const json::UnitsMeta m = json::units<SignalSource>("SignalSource", {"cron", "gateway", "heartbeat", "custom"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<SignalType>) {
  static const json::UnitsMeta m = json::units<SignalType>("SignalType", {"event", "job", "alert"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<SignalUrgency>) {
  static const json::UnitsMeta m = json::units<SignalUrgency>("SignalUrgency", {"low", "normal", "high", "critical"});
  return m;
}

std::string_view name(SignalSource v) { return json::unit_name(v); }
std::string_view name(SignalType v) { return json::unit_name(v); }
std::string_view name(SignalUrgency v) { return json::unit_name(v); }
// at throws for a value outside 0..6 instead of reading past the end of the table.
std::string_view name(SignalDisposition v) { return kDispositionNames.at(static_cast<std::size_t>(v)); }

std::optional<SignalSource> source_from_name(std::string_view text) { return json::find_unit<SignalSource>(text); }
std::optional<SignalType> type_from_name(std::string_view text) { return json::find_unit<SignalType>(text); }
std::optional<SignalUrgency> urgency_from_name(std::string_view text) { return json::find_unit<SignalUrgency>(text); }

SignalUrgency escalated(SignalUrgency u) {
  // Adds one to the numeric value, so Low 0 becomes Normal 1; Critical 3 is returned as is, so no
  // value beyond the enum's range is made.
  return u == SignalUrgency::Critical ? u : static_cast<SignalUrgency>(static_cast<std::uint8_t>(u) + 1);
}

RuntimeSignal RuntimeSignal::with_id(std::string id, SignalSource source, SignalType signal_type,
                                     SignalUrgency urgency, std::string summary) {
  RuntimeSignal s;
  s.id = std::move(id);
  s.source = source;
  s.signal_type = signal_type;
  s.urgency = urgency;
  s.summary = std::move(summary);
  return s;
}

RuntimeSignal RuntimeSignal::create(SignalSource source, SignalType signal_type, SignalUrgency urgency,
                                    std::string summary) {
  return with_id(base::random_uuid_v4(), source, signal_type, urgency, std::move(summary));
}

}  // namespace kernel::signals
