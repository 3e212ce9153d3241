// Any bytes as a host driving its SignalRouter, one call a line, fields cut at tabs, read
// by the router's own readers (host_source, host_signal_type, host_urgency,
// host_lifecycle, host_millis, host_payload):
//   i <id> <source> <type> <urgency> <summary> <payload> <dedupe> <coalesce> <deadline> <timestamp> <lifecycle>
//   n        next (the released signal's payload written back reads to the same text)
//   c        clear the remembered keys
// An empty dedupe, coalesce or deadline field is none. A lifecycle word the router refuses
// must be refused with a message and change nothing.
#include <charconv>

#include "signals/queue.hpp"
#include "signals/router.hpp"
#include "support.hpp"

namespace {

double millis(const std::string& text) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::optional<std::string> word(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  namespace sig = kernel::signals;
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() > 512) lines.resize(512);
  sig::SignalQueue queue(static_cast<std::uint64_t>(size % 9), std::nullopt, false);
  for (const std::string& line : lines) {
    const auto f = fuzz::split_fields(line);
    auto at = [&](std::size_t i) -> const std::string& { return fuzz::field_at(f, i); };
    if (f[0] == "n") {
      if (auto e = queue.pop()) {
        const std::string text = sig::payload_text(e->signal.payload);
        if (sig::payload_text(sig::host_payload(text)) != text)
          fuzz::contract_broken("a released payload does not read back to its text", text);
      }
    } else if (f[0] == "c") {
      queue.clear_dedupe();
      if (!queue.remembered_keys().empty()) fuzz::contract_broken("clear_dedup kept keys");
    } else if (f[0] == "i") {
      const auto code = sig::host_lifecycle(at(11));
      if (!code) {
        if (sig::invalid_lifecycle_message(at(11)).empty()) fuzz::contract_broken("a lifecycle refusal without a message");
        continue;
      }
      sig::RuntimeSignal s = sig::RuntimeSignal::with_id(at(1), sig::host_source(at(2)), sig::host_signal_type(at(3)),
                                                        sig::host_urgency(at(4)), at(5));
      s.payload = sig::host_payload(at(6));
      s.dedupe_key = word(at(7));
      s.coalesce_key = word(at(8));
      if (!at(9).empty()) s.deadline_ms = sig::host_millis(millis(at(9)));
      s.timestamp_ms = sig::host_millis(millis(at(10)));
      const std::size_t before = queue.depth();
      const sig::SignalIngestOutcome out = queue.ingest(s, *code, s.timestamp_ms);
      const std::size_t expired = out.expired.size();
      if (queue.depth() > before + 1 || (out.disposition == sig::SignalDisposition::Dropped && queue.depth() + expired != before))
        fuzz::contract_broken("the queue's depth moved against its disposition", line);
    }
  }
  return 0;
}
