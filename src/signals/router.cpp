/*
 * Turns the words, millisecond floats and JSON text that a host passes into core signal values,
 * and writes a payload back as compact JSON.
 */
#include "signals/router.hpp"

#include <cmath>
#include <limits>

#include "base/saturating.hpp"
#include "json/debug.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::signals {

SignalSource host_source(std::string_view word) {
  const auto s = source_from_name(word);
  // Names must match exactly, so "Gateway" or "webhook" falls back to Custom; type and urgency
  // below fall back to their defaults the same way.
  return s ? *s : SignalSource::Custom;
}

SignalType host_signal_type(std::string_view word) {
  const auto t = type_from_name(word);
  return t ? *t : SignalType::Event;
}

SignalUrgency host_urgency(std::string_view word) {
  const auto u = urgency_from_name(word);
  return u ? *u : SignalUrgency::Normal;
}

// There is no default here: any other word, even "Ready", gives none, and the caller can refuse
// it.
std::optional<LifecycleCode> host_lifecycle(std::string_view word) {
  if (word == "ready") return lifecycle::kReady;
  if (word == "running") return lifecycle::kRunning;
  if (word == "suspended") return lifecycle::kSuspended;
  if (word == "done") return lifecycle::kDone;
  return std::nullopt;
}

std::string invalid_lifecycle_message(std::string_view word) {
  std::string m = "invalid task lifecycle ";
  json::debug_quote(word, m);
  m += "; expected ready|running|suspended|done";
  return m;
}

// Negative, zero and NaN give 0; the fraction is cut off.
std::uint64_t host_millis(double ms) { return base::saturate_cast<std::uint64_t>(ms); }

json::Json host_payload(std::string_view text) {
  auto parsed = json::parse_json(text);
  // Bad syntax, empty text or trailing text such as "1 2" all give a default Json, which is
  // written back as null.
  if (!parsed.ok()) return json::Json();
  return std::move(parsed).value();
}

std::string payload_text(const json::Json& payload) {
  std::string out;
  json::write_compact(payload.root(), out);
  return out;
}

}  // namespace kernel::signals
