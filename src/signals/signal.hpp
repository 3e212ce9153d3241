// The runtime signal record and its enumerations.
//
// A runtime signal is a notice from outside the agent's own reasoning (a timer, a
// gateway, a heartbeat, a custom source). The queue reads only its urgency, its keys,
// its deadline, its timestamp and its id; source and type travel with it unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "json/value.hpp"

namespace kernel::signals {

enum class SignalSource : std::uint8_t { Cron = 0, Gateway = 1, Heartbeat = 2, Custom = 3 };
enum class SignalType : std::uint8_t { Event = 0, Job = 1, Alert = 2 };
// Ordered: a higher value is more urgent.
enum class SignalUrgency : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };
enum class SignalDisposition : std::uint8_t {
  Ignore = 0,
  Observe = 1,
  Queue = 2,
  Run = 3,
  Interrupt = 4,
  InterruptNow = 5,
  Dropped = 6,
};

inline constexpr int kDispositionCount = 7;

// The names of source, type and urgency are declared once, with their decoders.
const json::UnitsMeta& describe(json::Tag<SignalSource>);
const json::UnitsMeta& describe(json::Tag<SignalType>);
const json::UnitsMeta& describe(json::Tag<SignalUrgency>);

std::string_view name(SignalSource v);
std::string_view name(SignalType v);
std::string_view name(SignalUrgency v);
std::string_view name(SignalDisposition v);

// Exact names (whole text, byte for byte); none for any other text.
std::optional<SignalSource> source_from_name(std::string_view text);
std::optional<SignalType> type_from_name(std::string_view text);
std::optional<SignalUrgency> urgency_from_name(std::string_view text);

// One step up: low -> normal -> high -> critical; critical stays.
SignalUrgency escalated(SignalUrgency u);

struct RuntimeSignal {
  std::string id;
  SignalSource source = SignalSource::Custom;
  SignalType signal_type = SignalType::Event;
  SignalUrgency urgency = SignalUrgency::Normal;
  std::string summary;
  json::Json payload;  // null when there is none
  std::optional<std::string> dedupe_key;
  std::optional<std::string> recipient;
  std::optional<std::uint64_t> deadline_ms;
  std::optional<std::string> coalesce_key;
  std::uint32_t coalesced_count = 1;  // how many signals this record stands for
  std::uint64_t timestamp_ms = 0;     // 0 when unknown
  bool operator==(const RuntimeSignal&) const = default;

  // A signal with the given id: payload null, no keys, recipient or deadline,
  // timestamp 0, count 1.
  static RuntimeSignal with_id(std::string id, SignalSource source, SignalType signal_type,
                               SignalUrgency urgency, std::string summary);
  // The same with a fresh version-4 UUID as its id (drawn from the operating system).
  static RuntimeSignal create(SignalSource source, SignalType signal_type, SignalUrgency urgency,
                              std::string summary);

  RuntimeSignal&& set_dedupe_key(std::string key) && {
    dedupe_key = std::move(key);
    return std::move(*this);
  }
};

}  // namespace kernel::signals
