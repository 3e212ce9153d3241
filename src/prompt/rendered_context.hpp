// The rendered prompt a `call_provider` effect carries: the stable and knowledge system
// texts, the conversation turns, the task-state turn and the length of the frozen
// (cacheable) prefix of the turns. Every member has a default; the writers leave out the
// members that carry nothing (empty texts, no turns, absent options). The turns are
// shared, immutable messages: a provider call holds the very messages its history kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared.hpp"
#include "prompt/provider_message.hpp"
#include "json/decode.hpp"

namespace kernel::context {

// The written forms of one turn, made once per message and shared by every provider call
// that renders it: its canonical bytes, how many levels they span, and its compact text
// as the content string of those bytes between a small head and tail.
struct TurnText {
  base::Shared<effects::ProviderMessage> message;  // the turn these forms were written of
  // The canonical bytes, in a buffer of their own: a kept text that copied the content may
  // hold them by reference after the turn itself is gone.
  std::shared_ptr<const std::string> canonical;
  std::uint64_t levels = 0;  // nesting levels of the bytes: a scalar spans 1
  std::size_t content_end = 0;  // the content string is canonical[kContentAt, content_end)
  // The compact text without its content string, which goes after the first `compact_head`
  // bytes.
  std::string compact_outer;
  std::size_t compact_head = 0;

  static constexpr std::size_t kContentAt = 11;  // after {"content":

  // The canonical bytes when they stand within the canonical writer's nesting bound at
  // level `depth` (where the writer would give them unchanged); none where it would refuse.
  const std::string* canonical_at(std::uint64_t depth) const;
  std::string_view content() const { return std::string_view(*canonical).substr(kContentAt, content_end - kContentAt); }
  bool of(const base::Shared<effects::ProviderMessage>& turn) const { return &message.get() == &turn.get(); }

  // The forms of `message`, or none when the canonical writer refuses its bytes.
  static std::shared_ptr<const TurnText> make(const base::Shared<effects::ProviderMessage>& message);
};

// Forms kept beside the turns that made them: never written, always equal, so a rendered
// context decoded from a journal (which has none) is the same value and writes the same.
struct KeptTurnTexts {
  std::vector<std::shared_ptr<const TurnText>> list;  // one per turn, null where none was kept
  bool operator==(const KeptTurnTexts&) const { return true; }
};

struct RenderedContext {
  std::string system_stable;
  std::string system_knowledge;
  std::vector<base::Shared<effects::ProviderMessage>> turns;
  std::optional<effects::ProviderMessage> state_turn;
  std::optional<std::uint32_t> frozen_prefix_len;
  // The writers splice each turn's kept forms where the entry was made of that very turn
  // and fall back to writing it otherwise.
  KeptTurnTexts kept;
  bool operator==(const RenderedContext&) const = default;

  static json::Res<RenderedContext> from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<RenderedContext>);

}  // namespace kernel::context
