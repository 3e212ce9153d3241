// Token measurements tied to messages by fingerprint, message estimates, and the JSON
// forms of messages (provider-neutral and object forms) that fingerprints, digests and
// rendered-prompt records are computed over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared.hpp"
#include "context/records.hpp"
#include "effects/provider.hpp"
#include "json/value.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::context {

struct TurnText;

// The forms later stages write of one message (a history element, or the copy rendering
// made of one), each worked out the first time a step needs it and then kept with the
// message, which never changes. Derived only from the message's own bytes, so a kernel
// without them (restored from a checkpoint) writes the same.
struct MessageForms {
  // The object form written canonically as a turn of a rendered prompt record: the text,
  // or the encoder's refusal.
  bool turn_object_written = false;
  std::optional<std::string> turn_object;
  std::string turn_object_refusal;
  // The provider message of the turn, and its written forms (none when the canonical
  // encoder refuses its bytes).
  std::optional<base::Shared<effects::ProviderMessage>> provider;
  bool provider_text_written = false;
  std::shared_ptr<const TurnText> provider_text;
  // A measurement of the message written canonically, with the values it was written from
  // (a copy of a measurement may carry other values and the same forms).
  std::optional<std::string> measurement_bytes;
  std::string measurement_fingerprint;
  std::uint32_t measurement_tokens = 0;
  MeasurementSource measurement_source;
  MeasurementConfidence measurement_confidence = MeasurementConfidence::HighConfidence;
  // The message's entry in a context state and the entry's canonical bytes there, kept
  // for the partition and position they were made for.
  std::optional<ContextEntryRef> state_entry;
  std::size_t state_entry_index = 0;
  std::string state_entry_bytes;
  // The token estimate of a rewritten copy.
  std::optional<std::uint32_t> tokens;
  // The copy rendering last made of the message and the rewrite it was made under (which
  // tool results were cut, whether the narration was collapsed); `variant` is none when
  // that rewrite left the message as it is.
  std::string variant_key;
  bool has_variant = false;
  std::shared_ptr<const CoreMessage> variant;
  std::shared_ptr<MessageForms> variant_forms;
  bool variant_paged_out = false;
};

// The forms kept with message `index`, if its measurement was made of the very element
// the partition holds there; none otherwise.
const std::shared_ptr<MessageForms>* remembered_forms(const MessagePartition& partition, std::size_t index);

// "sha256:" + hex SHA-256 of the message's neutral form without handle references,
// written by the fingerprint writer (keys sorted, raw non-ASCII, no range or depth
// limit). Residency never changes it.
std::string message_fingerprint(const CoreMessage& message);

// Counts text and tool outputs; images by detail (85 low, 680 high, 255 otherwise);
// audio by base64 length. Role and tool calls are not counted.
std::uint32_t estimate_message_tokens(const tokenizer::TokenCounter& counter, const CoreMessage& message);

// The stored count while its fingerprint matches message `index`, else an estimate;
// 0 past the messages.
std::uint32_t cached_message_tokens(const MessagePartition& partition, std::size_t index,
                                    const tokenizer::TokenCounter& counter);

// The count stored for position `index` whatever the fingerprint, else the estimate.
std::uint32_t recorded_message_tokens(const MessagePartition& partition, std::size_t index,
                                      const tokenizer::TokenCounter& counter);

// A measurement made by the manager: host_provided, high_confidence.
TokenMeasurement make_measurement(const CoreMessage& message, std::uint32_t tokens);
// The same of a partition's element, remembering the element and its content digest.
TokenMeasurement make_measurement(std::shared_ptr<const CoreMessage> message, std::uint32_t tokens);

// The canonical content digest (payload handles left out) remembered by the measurement
// of message `index`, if that measurement was made of the very element the partition
// holds there; none otherwise.
const base::SharedString* remembered_content_digest(const MessagePartition& partition, std::size_t index);

// Gives each measurement read back from elsewhere (a checkpoint) whose fingerprint is that
// of the message at its position the memory of a measurement the manager made of that
// element, so later turns neither fingerprint nor digest the message again; a measurement
// of another fingerprint is left as it is.
void remember_measured_messages(MessagePartition& partition);

void append_measured_message(MessagePartition& partition, CoreMessage message, std::uint32_t tokens);
void append_measured_message(MessagePartition& partition, std::shared_ptr<const CoreMessage> message,
                             std::uint32_t tokens);
void set_message_measurement(MessagePartition& partition, std::size_t index, std::uint32_t tokens);

// ---- JSON forms ----

// [role, content array, tool-call array]; a tool result whose call id names an
// external or paged-out handle becomes a reference to its payload.
json::Json neutral_message_value(const CoreMessage& message, const std::vector<ContextHandle>& handles);
// {"role", "content", "tool_calls" (only when there are some)}.
json::Json message_object_value(const CoreMessage& message);

// How nested JSON values (tool-call arguments, provider options) are written inside
// the message forms.
enum class NestedJson : std::uint8_t {
  Canonical,    // the canonical encoder: may refuse
  Fingerprint,  // the fingerprint writer: keys sorted, floats in the message layout
  Compact,      // as held
};

// Writers of the message forms as text, keys in byte order. With NestedJson::Canonical
// the output is canonical JSON and the result is the encoder's refusal text, if any.
// `depth` is the level of the written value (the top value is 1).
bool write_neutral_message(const CoreMessage& message, const std::vector<ContextHandle>* handles, NestedJson nested,
                           std::string& out, std::string* refusal);
bool write_message_object(const CoreMessage& message, NestedJson nested, std::uint64_t depth, std::string& out,
                          std::string* refusal);

// Value writers shared with checkpoints and effect records (compact, keys in byte order).
void write_content_part_value(const types::ContentPart& part, std::string& out);
void write_durable_block_value(const types::DurableContentBlock& block, std::string& out);
void write_durable_source_value(const types::DurableSource& source, std::string& out);
void write_tool_call_value(const types::ToolCall& call, std::string& out);

// Appends a JSON string literal with the escapes of json::write_json_string, without
// its scratch growth (the message forms write megabytes of text per candidate).
void append_json_string(std::string_view text, std::string& out);

// JSON forms of measurements and residency.
std::string measurement_list_json(const CowList<TokenMeasurement>& list);
std::string residency_json(const HandleResidency& residency);

}  // namespace kernel::context
