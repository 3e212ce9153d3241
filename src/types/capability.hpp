// Capabilities and leases, and the grants, references and patches that mount and
// unmount capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"

namespace kernel::types {

enum class CapabilityKind : std::uint8_t { Tool = 0, Skill = 1, Memory = 2, Knowledge = 3, McpServer = 4, Command = 5, Agent = 6 };
const json::UnitsMeta& describe(json::Tag<CapabilityKind>);
json::Res<CapabilityKind> capability_kind_from_str(std::string_view name);
// As above for a name held as raw bytes; invalid UTF-8 is shown replaced in the refusal.
json::Res<CapabilityKind> capability_kind_from_bytes(std::string_view bytes);
// "tool" ... "agent".
std::string_view capability_kind_name(CapabilityKind k);
// "Tool", "Skill", "Memory", "Knowledge", "McpServer", "Command", "Agent" (registry keys).
std::string_view capability_kind_camel_name(CapabilityKind k);

// No lease and a lease without expiry turn are different values.
struct Lease {
  std::optional<std::uint32_t> expires_at_turn;
  bool operator==(const Lease&) const = default;
};

struct Capability {
  std::string id;
  CapabilityKind kind = CapabilityKind::Tool;
  std::string resource;  // a name, "*", or a prefix pattern ending in "*" or "**"
  std::set<std::string> actions;
  std::set<std::string> constraints;
  std::optional<Lease> lease;
  bool delegatable = false;
  std::string issuer;
  bool operator==(const Capability&) const = default;

  // A capability list: a JSON array, decoded in order.
  static json::Res<std::vector<Capability>> from_content(const json::Node& n);
  static json::Res<std::vector<Capability>> from_value(const json::Node& n);
};

struct CapabilityGrant {
  CapabilityKind kind = CapabilityKind::Tool;
  std::string id;
  std::optional<std::string> description;
  bool operator==(const CapabilityGrant&) const = default;

  static json::Res<std::vector<CapabilityGrant>> from_content(const json::Node& n);
};

struct CapabilityRef {
  CapabilityKind kind = CapabilityKind::Tool;
  std::string id;
  bool operator==(const CapabilityRef&) const = default;

  static json::Res<std::vector<CapabilityRef>> from_content(const json::Node& n);
};

// Mounts every grant in order, then unmounts every reference in order.
struct CapabilityPatch {
  std::vector<CapabilityGrant> mount;
  std::vector<CapabilityRef> unmount;
  bool operator==(const CapabilityPatch&) const = default;

  static json::Res<CapabilityPatch> from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<Lease>);
const json::RecordMeta& describe(json::Tag<Capability>);
const json::RecordMeta& describe(json::Tag<CapabilityGrant>);
const json::RecordMeta& describe(json::Tag<CapabilityRef>);
const json::RecordMeta& describe(json::Tag<CapabilityPatch>);

}  // namespace kernel::types
