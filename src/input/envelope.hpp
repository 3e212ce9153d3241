// The host input: one JSON envelope per input, naming the operation, the input's own
// id, when the host observed it, and the input itself, one of five kinds.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "input/start.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"

namespace kernel::input {

// Until the configuration, effect-outcome, external-event and host-command decoders
// land, these payload members hold the JSON value as read.
using OperationConfigValue = json::Json;
using EffectOutcomeValue = json::Json;
using ExternalEventValue = json::Json;
using HostCommandValue = json::Json;

struct ConfigureOperation {
  OperationConfigValue config;
  bool operator==(const ConfigureOperation&) const = default;
};

struct ResolveEffect {
  wire::EffectId effect_id;
  EffectOutcomeValue outcome;
  bool operator==(const ResolveEffect&) const = default;

  static json::Res<ResolveEffect> from_content(const json::Node& n);
};

struct DeliverExternalEvent {
  ExternalEventValue event;
  bool operator==(const DeliverExternalEvent&) const = default;

  static json::Res<DeliverExternalEvent> from_content(const json::Node& n);
};

struct HostControl {
  HostCommandValue command;
  bool operator==(const HostControl&) const = default;

  static json::Res<HostControl> from_content(const json::Node& n);
};

// Tag "kind" anywhere in the object, read when met; the other members are buffered and
// decoded as the named kind's payload once the object ends. Array form: the kind first.
struct KernelInput {
  std::variant<ConfigureOperation, StartOperation, ResolveEffect, DeliverExternalEvent, HostControl> v;
  bool operator==(const KernelInput&) const = default;

  // Reads the `input` value at the reader's position and leaves the reader past it.
  static json::Res<KernelInput> deserialize(json::Reader& r);
};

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

const json::RecordMeta& describe(json::Tag<ConfigureOperation>);
const json::RecordMeta& describe(json::Tag<ResolveEffect>);
const json::RecordMeta& describe(json::Tag<DeliverExternalEvent>);
const json::RecordMeta& describe(json::Tag<HostControl>);
const json::TaggedMeta& describe(json::Tag<KernelInput>);
const json::RecordMeta& describe(json::Tag<WireEnvelope>);

}  // namespace kernel::input
