// Branded references: every identifier, token, reference and digest on the wire.
//
// A branded text is 1 to 256 bytes of UTF-8 with no code point in U+0000-U+001F or
// U+007F-U+009F, kept byte for byte. Each type carries a label that every refusal names.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/decode.hpp"

namespace kernel::wire {

inline constexpr std::size_t kBrandedMaxBytes = 256;

// The refusal of a wire scalar. Reaches decoders as "wire scalar rejected: {message}".
struct WireScalarError {
  std::string message;
  // WireScalarError { message: "..." }
  std::string debug() const;
  bool operator==(const WireScalarError&) const = default;
};

// The branded rule: nothing on success, otherwise the refusal sentence.
std::optional<std::string> validate_branded_ref(std::string_view label, std::string_view text);

// "wire scalar rejected: {message}" as a decode error.
json::Error wire_scalar_rejected(std::string_view message);

// How a reader describes an integer it refuses: "got the number integer `7`" for most
// labels, the bare "got 7" for the reference group (digest, payload ref, memory record
// ref) and launch tokens.
enum class IntegerStyle : std::uint8_t { Described, Bare };

struct BrandLabel {
  std::string_view label;
  IntegerStyle integers = IntegerStyle::Described;
};

// Reads one branded text from any decode source, by the reader contract: a string goes
// through the rule; null and integers are wire-scalar refusals; anything else is an
// invalid type expecting "a non-empty {label} string".
json::Res<std::string> read_branded(json::Src& s, const BrandLabel& label);

// A branded identifier type. `L` provides `static constexpr BrandLabel brand`.
template <class L>
class Branded {
 public:
  Branded() = default;  // empty: only as a slot to decode into

  // Applies the rule; the refusal is the rule's sentence.
  static base::Result<Branded, WireScalarError> make(std::string_view text) {
    if (auto refusal = validate_branded_ref(L::brand.label, text)) return base::err(WireScalarError{std::move(*refusal)});
    return Branded(std::string(text));
  }
  // As `make`, with the refusal as a decode error.
  static json::Res<Branded> parse(std::string_view text) {
    if (auto refusal = validate_branded_ref(L::brand.label, text)) return json::fail(wire_scalar_rejected(*refusal));
    return Branded(std::string(text));
  }
  // For ids the kernel mints from parts it controls: a refusal is a broken invariant.
  static Branded minted(std::string_view text, std::string_view invariant) {
    auto r = make(text);
    if (!r.ok()) base::invariant_failed(std::string(invariant) + ": " + r.error().debug());
    return std::move(r).value();
  }
  static json::Res<Branded> from_json(json::Reader& r) { return json::read_json<Branded>(r); }
  static json::Res<Branded> from_value(const json::Node& n) { return json::from_value<Branded>(n); }
  static json::Res<Branded> from_content(const json::Node& n) { return json::from_content<Branded>(n); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  static constexpr std::string_view label() { return L::brand.label; }

  friend bool operator==(const Branded&, const Branded&) = default;
  friend auto operator<=>(const Branded& a, const Branded& b) { return a.text_.compare(b.text_) <=> 0; }

 private:
  explicit Branded(std::string text) : text_(std::move(text)) {}
  template <class>
  friend struct json::Codec;
  std::string text_;
};

#define KERNEL_BRAND(Name, text, style)                                      \
  struct Name##Label {                                                       \
    static constexpr BrandLabel brand{text, IntegerStyle::style};            \
  };                                                                         \
  using Name = Branded<Name##Label>

KERNEL_BRAND(OperationId, "operation id", Described);
KERNEL_BRAND(InputId, "input id", Described);
KERNEL_BRAND(TaskId, "task id", Described);
KERNEL_BRAND(NodeId, "node id", Described);
KERNEL_BRAND(SignalId, "signal id", Described);
KERNEL_BRAND(HandleId, "handle id", Described);
KERNEL_BRAND(EffectId, "effect id", Described);
KERNEL_BRAND(CallId, "call id", Described);
KERNEL_BRAND(AttemptId, "attempt id", Described);
KERNEL_BRAND(WorkflowId, "workflow id", Described);
KERNEL_BRAND(DeliveryId, "delivery id", Described);
KERNEL_BRAND(MemoryBindingId, "memory binding id", Described);
KERNEL_BRAND(MemoryRecordRef, "memory record ref", Bare);
KERNEL_BRAND(LaunchToken, "launch token", Bare);
KERNEL_BRAND(PayloadRef, "payload ref", Bare);
KERNEL_BRAND(PrepareToken, "prepare token", Described);
KERNEL_BRAND(CheckpointAckToken, "checkpoint ack token", Described);

#undef KERNEL_BRAND

// Field codec for a plain string member that travels as a branded id of label `L`: it is
// read by the id's rule and texts, and written as the string.
template <class L>
struct AsBranded {
  static json::Res<void> decode(json::Src& s, std::string& v) {
    KTRY(v, read_branded(s, L::brand));
    return {};
  }
  static void write(const std::string& v, json::Writer& w) { json::write_json_string(v, w.out); }
};

// NodeId("…"): the debug form some refusal texts print.
std::string debug_node_id(const NodeId& id);

}  // namespace kernel::wire

namespace kernel::json {

template <class L>
struct Codec<wire::Branded<L>> {
  static Res<void> decode(Src& s, wire::Branded<L>& v) {
    KTRY(std::string text, wire::read_branded(s, L::brand));
    v.text_ = std::move(text);
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const wire::Branded<L>& v, Writer& w) { write_json_string(v.text_, w.out); }
};

}  // namespace kernel::json
