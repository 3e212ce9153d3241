// The host input: one JSON envelope per input, naming the operation, the input's own
// id, when the host observed it, and the input itself, one of five kinds.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <string_view>
#include <variant>

#include "base/variant.hpp"
#include "config/authored.hpp"
#include "config/resolved.hpp"
#include "control/host_command.hpp"
#include "effects/outcome.hpp"
#include "input/start.hpp"
#include "json/decode.hpp"
#include "signals/event.hpp"
#include "wire/branded.hpp"

namespace kernel::input {

// The payloads of configure_operation, resolve_effect, deliver_external_event and
// host_control are declared with their decoders by the configuration, the effect
// protocol, the external events and the host commands.
using config::ConfigureOperation;
using control::HostControl;
using effects::ResolveEffect;
using signals::DeliverExternalEvent;

// The five input kinds, for code that branches on what an input is. An input's kind is
// found from the type its payload holds (`kind()`), never from the payload's position, and
// its name from the payload's declaration (`json::tag_name`).
enum class InputKind : std::uint8_t { Configure, Start, ResolveEffect, ExternalEvent, HostControl };

// The wire names of the five kinds, in the order both the host input and the stored input
// declare their payloads.
inline constexpr std::array<std::string_view, 5> kInputKindNames = {
    "configure_operation", "start_operation", "resolve_effect", "deliver_external_event", "host_control"};

// Tag "kind" anywhere in the object, read when met; the other members are buffered and
// decoded as the named kind's payload once the object ends. Array form: the kind first.
struct KernelInput {
  std::variant<ConfigureOperation, StartOperation, ResolveEffect, DeliverExternalEvent, HostControl> v;
  bool operator==(const KernelInput&) const = default;
  InputKind kind() const;

  // Reads the `input` value at the reader's position and leaves the reader past it.
  static json::Res<KernelInput> deserialize(json::Reader& r);
};

// The kind of a payload that holds one of the five kinds: the configure payload (authored
// in the host input, resolved in the stored input) and the four both share.
template <class Payload>
InputKind input_kind_of(const Payload& v) {
  return std::visit(base::Overloaded{
                        [](const StartOperation&) { return InputKind::Start; },
                        [](const ResolveEffect&) { return InputKind::ResolveEffect; },
                        [](const DeliverExternalEvent&) { return InputKind::ExternalEvent; },
                        [](const HostControl&) { return InputKind::HostControl; },
                        []<class Configure>(const Configure&) {
                          static_assert(std::is_same_v<Configure, ConfigureOperation> ||
                                            std::is_same_v<Configure, config::ResolvedConfiguration>,
                                        "every payload alternative is one of the five kinds");
                          return InputKind::Configure;
                        },
                    },
                    v);
}

struct WireEnvelope {
  wire::OperationId operation_id;
  wire::InputId input_id;
  std::uint64_t observed_at_ms = 0;
  KernelInput input;
  bool operator==(const WireEnvelope&) const = default;

  // One whole input text: an object with the four members or a four-element array,
  // whitespace around it and nothing else. Every refusal carries its position.
  static json::Res<WireEnvelope> from_json(std::string_view text);
};

const json::TaggedMeta& describe(json::Tag<KernelInput>);
const json::RecordMeta& describe(json::Tag<WireEnvelope>);

}  // namespace kernel::input
