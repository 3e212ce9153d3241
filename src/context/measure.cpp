/*
 * Turns CoreMessage values into JSON text with keys in byte order, hashes that text into message
 * fingerprints, estimates token counts, and keeps per-message token measurements in a
 * MessagePartition. One Emitter writes both the neutral form (a [role, parts, tool_calls] array
 * whose tool results can become payload references through the handle list) and the object form,
 * and it hands nested JSON values to one of three writers chosen per call. A fingerprint is the
 * SHA-256 of the neutral form written without handles, so it depends only on message content.
 * Token lookups first compare a remembered shared message pointer, then recompute and compare the
 * fingerprint, then fall back to an estimate.
 */
#include "context/measure.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/hex.hpp"
#include "base/saturating.hpp"
#include "base/sha256.hpp"
#include "base/variant.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::context {

using types::ContentPart;
using types::DurableContentBlock;
using types::DurableSource;
using types::MessageRole;
using types::ToolCall;

namespace {

// A value outside the four enumerators falls through the switch and is written as "user".
std::string_view role_name(MessageRole r) {
  switch (r) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

// All string values go through append_json_string, so every form escapes strings the same way.
void put_str(std::string_view s, std::string& out) { append_json_string(s, out); }

// The fingerprint writer of nested values: keys in byte order (last of a repeated key
// wins), floats in the message layout, no range or depth limit.
void write_fingerprint_json(const json::Node& n, std::string& out) {
  switch (n.kind) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += n.b ? "true" : "false"; return;
    case json::Kind::Uint: json::append_u64(n.u, out); return;
    case json::Kind::Int: json::append_i64(n.i, out); return;
    case json::Kind::Float: json::write_double(n.f, json::FloatText::Message, out); return;
    case json::Kind::Str: put_str(n.str(), out); return;
    case json::Kind::Seq: {
      out += '[';
      bool first = true;
      for (const json::Node& item : n.seq()) {
        if (!first) out += ',';
        first = false;
        write_fingerprint_json(item, out);
      }
      out += ']';
      return;
    }
    case json::Kind::Map: {
      out += '{';
      const auto members = n.map();
      bool first = true;
      auto emit = [&](const json::Member& m) {
        if (!first) out += ',';
        first = false;
        put_str(m.key, out);
        out += ':';
        write_fingerprint_json(m.value, out);
      };
      // A map already flagged as sorted is written in stored order without any de-duplication.
      if (n.sorted) {
        for (const json::Member& m : members) emit(m);
      } else {
        std::vector<const json::Member*> order;
        order.reserve(members.size());
        for (const json::Member& m : members) order.push_back(&m);
        // stable_sort keeps equal keys in their input order, so within a run of equal keys the
        // member written last comes last.
        std::stable_sort(order.begin(), order.end(),
                         [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < order.size(); ++i) {
          // Only the last member of each run of equal keys is emitted. For keys b, a, b2 (a second
          // "b"), the output is a, then b2.
          if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;  // last wins
          emit(*order[i]);
        }
      }
      out += '}';
      return;
    }
  }
}

// Writes the fixed-shape message forms with keys in byte order; nested JSON values go
// through the chosen writer.
struct Emitter {
  // Chooses the writer for nested JSON values only; the fixed message shapes are written directly
  // either way.
  NestedJson nested;
  std::string& out;
  // Receives the canonical writer's error message when it refuses; may be null.
  std::string* refusal;
  // Cleared on the first canonical refusal. Later canonical values are skipped, but the
  // fixed-shape text around them is still appended, so out holds partial text and the caller must
  // check this flag.
  bool ok = true;

  // Only the canonical writer receives the depth and can refuse; the fingerprint and compact
  // writers ignore it.
  void nested_value(const json::Node& n, std::uint64_t depth) {
    switch (nested) {
      case NestedJson::Canonical: {
        if (!ok) return;
        auto r = json::write_canonical_json(n, depth, out);
        if (!r.ok()) {
          ok = false;
          if (refusal) *refusal = r.error().message;
        }
        return;
      }
      case NestedJson::Fingerprint: write_fingerprint_json(n, out); return;
      case NestedJson::Compact: json::write_compact(n, out); return;
    }
  }

  // Every source variant is written with its keys in byte order, for example "data" before "kind"
  // for base64 and "handle", "kind", "owner", "payload_ref" for objects.
  void source(const DurableSource& s, std::uint64_t depth) {
    struct V {
      Emitter& e;
      std::uint64_t depth;
      void operator()(const DurableSource::Url& u) const {
        e.out += "{\"kind\":\"url\",\"url\":";
        put_str(u.url, e.out);
        e.out += '}';
      }
      void operator()(const DurableSource::Base64& b) const {
        e.out += "{\"data\":";
        put_str(b.data, e.out);
        e.out += ",\"kind\":\"base64\"}";
      }
      void operator()(const DurableSource::FileId& f) const {
        e.out += "{\"affinity\":{\"endpoint_id\":";
        put_str(f.affinity.endpoint_id, e.out);
        e.out += ",\"provider_id\":";
        put_str(f.affinity.provider_id, e.out);
        e.out += "},\"id\":";
        put_str(f.id, e.out);
        e.out += ",\"kind\":\"file_id\"}";
      }
      void operator()(const DurableSource::Object& o) const {
        e.out += "{\"handle\":";
        put_str(o.handle, e.out);
        e.out += ",\"kind\":\"object\",\"owner\":";
        put_str(o.owner, e.out);
        e.out += ",\"payload_ref\":";
        put_str(o.payload_ref, e.out);
        e.out += '}';
      }
    };
    std::visit(V{*this, depth}, s.v);
  }

  // Keys come out as media_type, provider_options, source, type. Each optional key ends with a
  // comma because "source" always follows.
  template <class B>
  void media_block(const B& b, std::string_view type, std::uint64_t depth) {
    out += '{';
    if (b.media_type) {
      out += "\"media_type\":";
      put_str(*b.media_type, out);
      out += ',';
    }
    if (b.provider_options) {
      out += "\"provider_options\":";
      // provider_options is the only nested JSON value in a durable block, which is why durable
      // content makes a form non-plain.
      nested_value(b.provider_options->root(), depth + 1);
      out += ',';
    }
    out += "\"source\":";
    source(b.source, depth + 1);
    out += ",\"type\":\"";
    out += type;
    out += "\"}";
  }

  void block(const DurableContentBlock& b, std::uint64_t depth) {
    std::visit(base::Overloaded{
                   [&](const DurableContentBlock::Text& t) {
                     out += "{\"text\":";
                     put_str(t.text, out);
                     out += ",\"type\":\"text\"}";
                   },
                   [&](const DurableContentBlock::Image& m) { media_block(m, "image", depth); },
                   [&](const DurableContentBlock::Audio& m) { media_block(m, "audio", depth); },
                   [&](const DurableContentBlock::Video& m) { media_block(m, "video", depth); },
                   [&](const DurableContentBlock::File& m) { media_block(m, "file", depth); },
               },
               b.v);
  }

  // The blocks sit two levels below the durable object, inside its blocks array, hence depth + 2.
  void durable(const types::DurableContent& d, std::uint64_t depth) {
    out += "{\"blocks\":[";
    bool first = true;
    for (const DurableContentBlock& b : d.blocks) {
      if (!first) out += ',';
      first = false;
      block(b, depth + 2);
    }
    out += "]}";
  }

  // Writes the full object form of a part, including a tool result's raw output. The neutral form
  // replaces tool results with neutral_tool_result.
  void part(const ContentPart& p, std::uint64_t depth) {
    std::visit(base::Overloaded{
                   [&](const ContentPart::Text& t) {
                     out += "{\"text\":";
                     put_str(t.text, out);
                     out += ",\"type\":\"text\"}";
                   },
                   [&](const ContentPart::Image& img) { image_part(img, depth); },
                   [&](const ContentPart::Audio& a) { audio_part(a, depth); },
                   [&](const ContentPart::ToolResult& t) { tool_result_part(t, depth); },
               },
               p.v);
  }

  // Keys in byte order: detail, media_type, source, type; the two optional keys are written only
  // when set.
  void image_part(const ContentPart::Image& img, std::uint64_t depth) {
    out += '{';
    if (img.detail) {
      out += "\"detail\":";
      put_str(*img.detail, out);
      out += ',';
    }
    if (img.media_type) {
      out += "\"media_type\":";
      put_str(*img.media_type, out);
      out += ',';
    }
    out += "\"source\":";
    source(img.source, depth + 1);
    out += ",\"type\":\"image\"}";
  }

  void audio_part(const ContentPart::Audio& a, std::uint64_t depth) {
    out += "{\"media_type\":";
    put_str(a.media_type, out);
    out += ",\"source\":";
    source(a.source, depth + 1);
    out += ",\"type\":\"audio\"}";
  }

  // Keys in byte order: call_id, durable_content (only when set), is_error, output, type.
  void tool_result_part(const ContentPart::ToolResult& t, std::uint64_t depth) {
    out += "{\"call_id\":";
    put_str(t.call_id, out);
    if (t.durable_content) {
      out += ",\"durable_content\":";
      durable(*t.durable_content, depth + 1);
    }
    out += ",\"is_error\":";
    out += t.is_error ? "true" : "false";
    out += ",\"output\":";
    put_str(t.output, out);
    out += ",\"type\":\"tool_result\"}";
  }

  // The neutral value of a tool result: a reference for external or paged-out payloads,
  // else the durable content (or the output as one text block).
  void neutral_tool_result(const ContentPart::ToolResult& t, const std::vector<ContextHandle>* handles,
                           std::uint64_t depth) {
    // The first handle whose source equals the call id decides the residency. When handles is
    // null, as it is for fingerprints, the content form is always written.
    const HandleResidency* residency = nullptr;
    if (handles) {
      for (const ContextHandle& h : *handles)
        if (h.source && *h.source == t.call_id) {
          residency = &h.residency;
          break;
        }
    }
    out += "{\"call_id\":";
    put_str(t.call_id, out);
    // The reference form carries only the digest and payload_ref, not the output. Two results that
    // share a reference therefore write the same neutral bytes even if their outputs differ.
    if (residency && (residency->is_external() || residency->is_paged_out())) {
      const std::string* ref;
      const std::string* dig;
      if (const auto* e = std::get_if<HandleResidency::External>(&residency->v)) {
        ref = &e->payload_ref;
        dig = &e->digest;
      } else {
        const auto& p = std::get<HandleResidency::PagedOut>(residency->v);
        ref = &p.payload_ref;
        dig = &p.digest;
      }
      out += ",\"is_error\":";
      out += t.is_error ? "true" : "false";
      out += ",\"reference\":{\"digest\":";
      put_str(*dig, out);
      out += ",\"payload_ref\":";
      put_str(*ref, out);
      out += "},\"type\":\"tool_result\"}";
      return;
    }
    // With no durable content, the output is wrapped as a single text block, so it matches durable
    // content that holds one text block with that same text.
    out += ",\"content\":";
    if (t.durable_content) {
      durable(*t.durable_content, depth + 1);
    } else {
      out += "{\"blocks\":[{\"text\":";
      put_str(t.output, out);
      out += ",\"type\":\"text\"}]}";
    }
    out += ",\"is_error\":";
    out += t.is_error ? "true" : "false";
    out += ",\"type\":\"tool_result\"}";
  }

  // Arguments are a nested JSON value and go through the chosen writer; the other fields are plain
  // strings.
  void tool_call(const ToolCall& c, std::uint64_t depth) {
    out += "{\"arguments\":";
    nested_value(c.arguments.root(), depth + 1);
    out += ",\"id\":";
    put_str(c.id, out);
    out += ",\"name\":";
    put_str(c.name, out);
    out += '}';
  }

  void tool_calls(const std::vector<ToolCall>& calls, std::uint64_t depth) {
    out += '[';
    bool first = true;
    for (const ToolCall& c : calls) {
      if (!first) out += ',';
      first = false;
      tool_call(c, depth + 1);
    }
    out += ']';
  }

  // String content is written as one text part, so a string message and a message with one equal
  // text part produce the same neutral form. The tool-call list is always written, even when
  // empty.
  void neutral(const CoreMessage& m, const std::vector<ContextHandle>* handles) {
    out += "[\"";
    out += role_name(m.role);
    out += "\",[";
    if (const auto* text = std::get_if<std::string>(&m.content.v)) {
      out += "{\"text\":";
      put_str(*text, out);
      out += ",\"type\":\"text\"}";
    } else {
      bool first = true;
      for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content.v)) {
        if (!first) out += ',';
        first = false;
        if (const auto* t = std::get_if<ContentPart::ToolResult>(&p.v))
          neutral_tool_result(*t, handles, 3);
        else
          part(p, 3);
      }
    }
    out += "],";
    tool_calls(m.tool_calls, 2);
    out += ']';
  }

  // Unlike the neutral form, string content stays a bare string and tool_calls is omitted when
  // empty, so the two forms are not interchangeable.
  void object(const CoreMessage& m, std::uint64_t depth) {
    out += "{\"content\":";
    if (const auto* text = std::get_if<std::string>(&m.content.v)) {
      put_str(*text, out);
    } else {
      out += '[';
      bool first = true;
      for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content.v)) {
        if (!first) out += ',';
        first = false;
        part(p, depth + 2);
      }
      out += ']';
    }
    out += ",\"role\":\"";
    out += role_name(m.role);
    out += '"';
    if (!m.tool_calls.empty()) {
      out += ",\"tool_calls\":";
      tool_calls(m.tool_calls, depth + 1);
    }
    out += '}';
  }
};

// Every form is built from known-valid pieces, so a failed parse is treated as an assertion
// failure rather than an error result.
json::Json parse_written(const std::string& text) {
  auto r = json::parse_json(text);
  KERNEL_ASSERT(r.ok(), "a written message form reads back");
  return std::move(r).value();
}

}  // namespace

// Escapes only the bytes marked in the table and copies every run of other bytes in one append.
// Bytes from 0x7F up, including UTF-8 sequences, pass through unchanged.
void append_json_string(std::string_view text, std::string& out) {
  // The escapes of the canonical writer: the two-character forms, else \u00xx.
  static constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    return t;
  }();
  // Reserves for the unescaped case: the text plus two quotes. Escapes only grow the string
  // further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    out += '\\';
    if (e == 'u') {
      out += "u00";
      base::append_hex_byte(c, out);
    } else {
      out += e;
    }
  }
  out += '"';
}

// Returns false only under NestedJson::Canonical, after a refusal; out may then hold partial text.
bool write_neutral_message(const CoreMessage& message, const std::vector<ContextHandle>* handles, NestedJson nested,
                           std::string& out, std::string* refusal) {
  Emitter e{nested, out, refusal};
  e.neutral(message, handles);
  return e.ok;
}

bool write_message_object(const CoreMessage& message, NestedJson nested, std::uint64_t depth, std::string& out,
                          std::string* refusal) {
  Emitter e{nested, out, refusal};
  e.object(message, depth);
  return e.ok;
}

// These single-value writers use the compact nested writer, which never refuses, so they report no
// result.
void write_content_part_value(const ContentPart& part, std::string& out) {
  Emitter e{NestedJson::Compact, out, nullptr};
  e.part(part, 1);
}

void write_durable_block_value(const DurableContentBlock& block, std::string& out) {
  Emitter e{NestedJson::Compact, out, nullptr};
  e.block(block, 1);
}

void write_durable_source_value(const DurableSource& source, std::string& out) {
  Emitter e{NestedJson::Compact, out, nullptr};
  e.source(source, 1);
}

void write_tool_call_value(const ToolCall& call, std::string& out) {
  Emitter e{NestedJson::Compact, out, nullptr};
  e.tool_call(call, 1);
}

// Written in compact form and parsed back, so callers get a tree with the same content and key
// order.
json::Json neutral_message_value(const CoreMessage& message, const std::vector<ContextHandle>& handles) {
  std::string text;
  write_neutral_message(message, &handles, NestedJson::Compact, text, nullptr);
  return parse_written(text);
}

json::Json message_object_value(const CoreMessage& message) {
  std::string text;
  write_message_object(message, NestedJson::Compact, 1, text, nullptr);
  return parse_written(text);
}

// The fingerprint writer never refuses and handles are omitted, so paging a result in or out does
// not change its message's fingerprint.
std::string message_fingerprint(const CoreMessage& message) {
  std::string text;
  write_neutral_message(message, nullptr, NestedJson::Fingerprint, text, nullptr);
  return "sha256:" + base::sha256_hex(text);
}

// String content is counted as one text. Parts are counted one at a time and summed with
// saturation, so a long list tops out at the uint32 maximum instead of wrapping.
std::uint32_t estimate_message_tokens(const tokenizer::TokenCounter& counter, const CoreMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content.v)) return counter.count(*text);
  std::uint32_t total = 0;
  for (const ContentPart& p : std::get<std::vector<ContentPart>>(message.content.v)) {
    const std::uint32_t n = std::visit(
        base::Overloaded{
            [&](const ContentPart::Text& t) -> std::uint32_t { return counter.count(t.text); },
            [](const ContentPart::Image& img) -> std::uint32_t {
              const auto& detail = img.detail;
              // Images have fixed costs by detail: "low" is 85, "high" is 680, and anything else,
              // including no detail, is 255.
              return detail && *detail == "low" ? 85 : detail && *detail == "high" ? 680 : 255;
            },
            [](const ContentPart::Audio& a) -> std::uint32_t {
              // Only base64 audio is sized: data length × 3 / 6400, at least 1. For example, 6400
              // characters of data give 19200 / 6400 = 3. Other audio sources count as 1.
              const auto* b = std::get_if<DurableSource::Base64>(&a.source.v);
              if (!b) return 1;
              const std::uint64_t q = base::sat_mul(b->data.size(), 3) / 6400;
              return q == 0 ? 1 : base::saturate_cast<std::uint32_t>(q);
            },
            [&](const ContentPart::ToolResult& t) -> std::uint32_t { return counter.count(t.output); },
        },
        p.v);
    // A tool result is counted by its output text only; durable content adds nothing to the
    // estimate.
    total = sat_add32(total, n);
  }
  return total;
}

std::uint32_t cached_message_tokens(const MessagePartition& partition, std::size_t index,
                                    const tokenizer::TokenCounter& counter) {
  // An index past the messages yields 0 rather than an estimate.
  if (index >= partition.messages.size()) return 0;
  const CoreMessage& m = partition.messages[index];
  if (index < partition.measurements.size()) {
    const TokenMeasurement& t = partition.measurements[index];
    // If the measurement remembers this exact shared message object, its count is reused without
    // hashing.
    if (t.measured.message && t.measured.message == partition.messages.shared(index)) return t.tokens;
    // Otherwise the fingerprint is recomputed, so an equal but separately built message still
    // reuses the measured count.
    if (t.fingerprint == message_fingerprint(m)) return t.tokens;
  }
  // A stale or missing measurement falls back to the estimate.
  return estimate_message_tokens(counter, m);
}

std::uint32_t recorded_message_tokens(const MessagePartition& partition, std::size_t index,
                                      const tokenizer::TokenCounter& counter) {
  // Unlike cached_message_tokens, the stored count is returned without checking that it still
  // belongs to the message at this index.
  if (index < partition.measurements.size()) return partition.measurements[index].tokens;
  if (index < partition.messages.size()) return estimate_message_tokens(counter, partition.messages[index]);
  return 0;
}

namespace {

// Whether the message's neutral form holds no nested JSON value (tool-call arguments,
// provider options of durable blocks): then the fingerprint writer and the canonical
// encoder write the same bytes, and the encoder cannot refuse.
bool neutral_form_is_plain(const CoreMessage& message) {
  // Tool-call arguments are nested JSON, so any call makes the form non-plain.
  if (!message.tool_calls.empty()) return false;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content.v))
    for (const ContentPart& p : *parts)
      if (const auto* t = std::get_if<ContentPart::ToolResult>(&p.v); t && t->durable_content) return false;
  return true;
}

}  // namespace

// Stores only the fingerprint and count. No message object is remembered, so later lookups must
// recompute the fingerprint to match.
TokenMeasurement make_measurement(const CoreMessage& message, std::uint32_t tokens) {
  return TokenMeasurement{message_fingerprint(message), tokens, MeasurementSource{},
                          MeasurementConfidence::HighConfidence};
}

namespace {

// What a measurement of `message`, whose fingerprint is `fingerprint`, remembers of it.
MeasuredMessage measured_memo(std::shared_ptr<const CoreMessage> message, const std::string& fingerprint) {
  MeasuredMessage memo;
  // A plain form hashes to the same bytes under both writers, so the fingerprint is reused as the
  // content digest and a second hash is avoided.
  if (neutral_form_is_plain(*message)) {
    memo.content_digest = fingerprint;
  } else {
    std::string text, refusal;
    if (write_neutral_message(*message, nullptr, NestedJson::Canonical, text, &refusal))
      memo.content_digest = "sha256:" + base::sha256_hex(text);
  }
  // If the canonical writer refused, content_digest stays empty, and remembered_content_digest
  // then reports nothing for this entry.
  memo.message = std::move(message);
  // Each memo starts with its own empty forms object, which later callers can fill through
  // remembered_forms.
  memo.forms = std::make_shared<MessageForms>();
  return memo;
}

}  // namespace

// Binds the measurement to this exact shared message, so cached lookups can match on the pointer.
TokenMeasurement make_measurement(std::shared_ptr<const CoreMessage> message, std::uint32_t tokens) {
  TokenMeasurement m = make_measurement(*message, tokens);
  m.measured = measured_memo(std::move(message), m.fingerprint);
  return m;
}

// Attaches a memo to each measurement that lacks one, only when the message at the same index
// still has the measured fingerprint. Stale measurements are left as they are.
void remember_measured_messages(MessagePartition& partition) {
  // Indices beyond the shorter of the two lists have no pair and are skipped.
  const std::size_t n = std::min(partition.messages.size(), partition.measurements.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TokenMeasurement& t = partition.measurements[i];
    if (t.measured.message) continue;
    const std::string fingerprint = message_fingerprint(partition.messages[i]);
    if (fingerprint != t.fingerprint) continue;
    TokenMeasurement kept = t;
    kept.measured = measured_memo(partition.messages.shared(i), fingerprint);
    partition.measurements.set(i, std::move(kept));
  }
}

// Returns null when the index is out of range, when the memo belongs to a different message
// object, or when no digest was made because the canonical writer refused.
const base::SharedString* remembered_content_digest(const MessagePartition& partition, std::size_t index) {
  if (index >= partition.messages.size() || index >= partition.measurements.size()) return nullptr;
  const MeasuredMessage& memo = partition.measurements[index].measured;
  if (!memo.message || memo.message != partition.messages.shared(index) || memo.content_digest.empty()) return nullptr;
  return &memo.content_digest;
}

// Null under the same conditions, except that an empty digest does not matter here.
const std::shared_ptr<MessageForms>* remembered_forms(const MessagePartition& partition, std::size_t index) {
  if (index >= partition.messages.size() || index >= partition.measurements.size()) return nullptr;
  const MeasuredMessage& memo = partition.measurements[index].measured;
  if (!memo.message || !memo.forms || memo.message != partition.messages.shared(index)) return nullptr;
  return &memo.forms;
}

void append_measured_message(MessagePartition& partition, CoreMessage message, std::uint32_t tokens) {
  append_measured_message(partition, std::make_shared<const CoreMessage>(std::move(message)), tokens);
}

// The count is added to the partition total with saturation, and the measurement is appended
// alongside the message.
void append_measured_message(MessagePartition& partition, std::shared_ptr<const CoreMessage> message,
                             std::uint32_t tokens) {
  TokenMeasurement m = make_measurement(message, tokens);
  partition.tokens = sat_add32(partition.tokens, tokens);
  partition.messages.push_shared(std::move(message));
  partition.measurements.push_back(std::move(m));
}

// Replaces or appends the measurement for an existing message. It does not change
// partition.tokens, so the partition total is left as it was.
void set_message_measurement(MessagePartition& partition, std::size_t index, std::uint32_t tokens) {
  // An index past the messages is ignored.
  if (index >= partition.messages.size()) return;
  TokenMeasurement m = make_measurement(partition.messages.shared(index), tokens);
  if (index < partition.measurements.size())
    partition.measurements.set(index, std::move(m));
  else
    partition.measurements.push_back(std::move(m));
}

// Writes a JSON array of measurements, each through the json::write overload for TokenMeasurement.
std::string measurement_list_json(const CowList<TokenMeasurement>& list) {
  std::string out = "[";
  json::Writer w{out, false};
  bool first = true;
  for (const TokenMeasurement& m : list) {
    if (!first) out += ',';
    first = false;
    json::write(m, w);
  }
  out += ']';
  return out;
}

// Writes one residency value through its json::write overload.
std::string residency_json(const HandleResidency& residency) {
  std::string out;
  json::Writer w{out, false};
  json::write(residency, w);
  return out;
}

}  // namespace kernel::context
