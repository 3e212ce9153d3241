// The syscall bookkeeping of a checkpoint's logical state: live policy revision and
// configuration, provider calls awaiting their result, consumed call ids, authored
// memory writes and queries awaiting the host, and the memory-write rate window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/resolved.hpp"
#include "control/memory_kind.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"

namespace kernel::checkpoint {

struct PendingProviderCallState {
  wire::EffectId effect_id;
  wire::TaskId task_id;
  std::vector<std::string> exposed_tools;
  bool operator==(const PendingProviderCallState&) const = default;
};

struct AuthoredMemoryWriteState {
  wire::EffectId effect_id;
  wire::MemoryBindingId binding_id;
  std::string name;
  control::MemoryKind kind = control::MemoryKind::User;
  std::uint32_t size_bytes = 0;
  bool operator==(const AuthoredMemoryWriteState&) const = default;
};

struct AuthoredMemoryQueryState {
  wire::EffectId effect_id;
  wire::MemoryBindingId binding_id;
  std::string text;
  std::uint32_t requested_k = 0;
  bool operator==(const AuthoredMemoryQueryState&) const = default;
};

struct SyscallState {
  std::optional<std::uint64_t> policy_revision;
  std::optional<config::ResolvedOperationConfig> live_config;
  std::vector<PendingProviderCallState> provider_calls;
  std::vector<std::string> consumed_call_ids;
  std::vector<AuthoredMemoryWriteState> authored_memory_writes;
  std::vector<AuthoredMemoryQueryState> authored_memory_queries;
  std::vector<std::uint64_t> memory_write_window_ms;
  // The governance pipeline's call times per tool (oldest first), written only while
  // some tool has one: a rebuilt pipeline must not grant a fresh burst.
  std::map<std::string, std::vector<std::uint64_t>> call_windows;
  bool operator==(const SyscallState&) const = default;

  static json::Res<SyscallState> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<PendingProviderCallState>);
const json::RecordMeta& describe(json::Tag<AuthoredMemoryWriteState>);
const json::RecordMeta& describe(json::Tag<AuthoredMemoryQueryState>);
const json::RecordMeta& describe(json::Tag<SyscallState>);

// Field codec: a list of u64 values each carried as a decimal string.
struct DecU64List {
  static json::Res<void> decode(json::Src& s, std::vector<std::uint64_t>& v);
  static void write(const std::vector<std::uint64_t>& v, json::Writer& w);
};

}  // namespace kernel::checkpoint
