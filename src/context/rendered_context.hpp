// The rendered prompt a `call_provider` effect carries: the stable and knowledge system
// texts, the conversation turns, the task-state turn and the length of the frozen
// (cacheable) prefix of the turns. Every member has a default; the writers leave out the
// members that carry nothing (empty texts, no turns, absent options). The turns are
// shared, immutable messages: a provider call holds the very messages its history kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/shared.hpp"
#include "effects/provider.hpp"
#include "json/decode.hpp"

namespace kernel::context {

struct RenderedContext {
  std::string system_stable;
  std::string system_knowledge;
  std::vector<base::Shared<effects::ProviderMessage>> turns;
  std::optional<effects::ProviderMessage> state_turn;
  std::optional<std::uint32_t> frozen_prefix_len;
  bool operator==(const RenderedContext&) const = default;

  static json::Res<RenderedContext> from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<RenderedContext>);

}  // namespace kernel::context
