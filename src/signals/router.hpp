// The host-side names and numbers of the signal router: how the words and floats a
// Python host gives are read into a core signal, and how a held signal is written back.
// Reading never fails except for the task lifecycle, whose word must be exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "signals/queue.hpp"
#include "signals/signal.hpp"

namespace kernel::signals {

// "cron", "gateway", "heartbeat"; any other word is a custom source.
SignalSource host_source(std::string_view word);
// "job", "alert"; any other word is an event.
SignalType host_signal_type(std::string_view word);
// "low", "high", "critical"; any other word is normal.
SignalUrgency host_urgency(std::string_view word);

// "ready" 11, "running" 12, "suspended" 13, "done" 0; none for any other word.
std::optional<LifecycleCode> host_lifecycle(std::string_view word);
// The refusal of a lifecycle word, the word shown in its quoted debug form.
std::string invalid_lifecycle_message(std::string_view word);

// Whole milliseconds: truncated toward zero; negative values and NaN are 0, values at or
// above 2^64 the largest u64.
std::uint64_t host_millis(double ms);

// One JSON document (white space around it allowed); text that does not parse is null.
json::Json host_payload(std::string_view text);
// Compact JSON text of a payload, object members in key order.
std::string payload_text(const json::Json& payload);

// The docstring of the router's ingest: the sentence, then the seven disposition names.
inline constexpr std::string_view kIngestDoc =
    "Ingest a signal. Returns disposition string:\n"
    "\"ignore\" | \"observe\" | \"queue\" | \"run\" | \"interrupt\" | \"interrupt_now\" | \"dropped\"";
inline constexpr std::string_view kNextDoc = "Pull the next queued signal (highest priority first).";

}  // namespace kernel::signals
