#include "signals/signal.hpp"

#include <array>
#include <utility>

#include "base/uuid.hpp"

namespace kernel::signals {
namespace {

constexpr std::array<std::string_view, 4> kSourceNames = {"cron", "gateway", "heartbeat", "custom"};
constexpr std::array<std::string_view, 3> kTypeNames = {"event", "job", "alert"};
constexpr std::array<std::string_view, 4> kUrgencyNames = {"low", "normal", "high", "critical"};
constexpr std::array<std::string_view, kDispositionCount> kDispositionNames = {
    "ignore", "observe", "queue", "run", "interrupt", "interrupt_now", "dropped"};

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(SignalSource v) { return kSourceNames.at(static_cast<std::size_t>(v)); }
std::string_view name(SignalType v) { return kTypeNames.at(static_cast<std::size_t>(v)); }
std::string_view name(SignalUrgency v) { return kUrgencyNames.at(static_cast<std::size_t>(v)); }
std::string_view name(SignalDisposition v) { return kDispositionNames.at(static_cast<std::size_t>(v)); }

std::optional<SignalSource> source_from_name(std::string_view text) {
  return find_name<SignalSource>(kSourceNames, text);
}
std::optional<SignalType> type_from_name(std::string_view text) { return find_name<SignalType>(kTypeNames, text); }
std::optional<SignalUrgency> urgency_from_name(std::string_view text) {
  return find_name<SignalUrgency>(kUrgencyNames, text);
}

SignalUrgency escalated(SignalUrgency u) {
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
