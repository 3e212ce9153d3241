// Token measurements tied to messages by fingerprint, message estimates, and the JSON
// forms of messages (provider-neutral and object forms) that fingerprints, digests and
// rendered-prompt records are computed over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/records.hpp"
#include "json/value.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::context {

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
const std::string* remembered_content_digest(const MessagePartition& partition, std::size_t index);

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
