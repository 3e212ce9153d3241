// Skill activations and knowledge entries, and the batches that change knowledge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"

namespace kernel::types {

struct SkillActivation {
  std::string name;
  std::optional<std::uint32_t> lease_turns;  // none: loaded until deactivated
  bool operator==(const SkillActivation&) const = default;

  static json::Res<std::vector<SkillActivation>> from_content(const json::Node& n);
};

struct KnowledgeEntry {
  std::string content;
  std::optional<std::string> key;
  std::optional<std::uint32_t> tokens;  // none: counted when the entry is placed
  bool pinned = false;
  bool operator==(const KnowledgeEntry&) const = default;

  static json::Res<std::vector<KnowledgeEntry>> from_content(const json::Node& n);
};

// Upserts are applied before removals.
struct KnowledgeMutation {
  std::vector<KnowledgeEntry> upsert;
  std::vector<std::string> remove;
  bool operator==(const KnowledgeMutation&) const = default;

  static json::Res<KnowledgeMutation> from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<SkillActivation>);
const json::RecordMeta& describe(json::Tag<KnowledgeEntry>);
const json::RecordMeta& describe(json::Tag<KnowledgeMutation>);

}  // namespace kernel::types
