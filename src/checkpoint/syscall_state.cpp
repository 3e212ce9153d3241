/*
 * Registers the JSON record metadata for the syscall part of a checkpoint, and supplies a codec
 * for lists of u64 values. Each describe overload builds its RecordMeta once, in a function-local
 * static, and returns a reference to it. The json layer reaches these overloads through the Tag
 * argument. SyscallState::from_value decodes a value tree against the SyscallState record, which
 * names the pending-call and authored-memory records as nested fields. DecU64List is plugged into
 * the memory-write window field.
 */
#include "checkpoint/syscall_state.hpp"

#include "checkpoint/runtime_records.hpp"

#include "wire/numeric.hpp"

namespace kernel::checkpoint {

using json::field;
using json::Unknown;

// Elements are collected into a local vector and moved into v only after the whole sequence has
// decoded. If an element fails, KTRY returns its error and v is left as it was. An empty sequence
// gives an empty v.
json::Res<void> DecU64List::decode(json::Src& s, std::vector<std::uint64_t>& v) {
  std::vector<std::uint64_t> out;
  KTRY_VOID(json::decode_seq(s, [&](json::Src& e) -> json::Res<void> {
    KTRY(std::uint64_t x, wire::read_decimal_u64(e));
    out.push_back(x);
    return {};
  }));
  v = std::move(out);
  return {};
}

// Mirrors decode: an opening bracket, then each value through write_decimal_u64 with a comma
// before every value but the first, then a closing bracket. For {5, 12} that is '[', 5, ',', 12,
// ']' with no spaces, and an empty vector gives [].
void DecU64List::write(const std::vector<std::uint64_t>& v, json::Writer& w) {
  w.out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.out += ',';
    wire::write_decimal_u64(v[i], w.out);
  }
  w.out += ']';
}

// The key strings are the encoded spelling. Renaming a C++ member leaves the checkpoint form
// unchanged, but editing a string changes it.
const json::RecordMeta& describe(json::Tag<PendingProviderCallState>) {
  using R = PendingProviderCallState;
  static const json::RecordMeta m = json::record<R>(
      "PendingProviderCallState", Unknown::Refuse,
      {field<&R::effect_id>("effect_id"), field<&R::task_id>("task_id"), field<&R::exposed_tools>("exposed_tools")});
  return m;
}

const json::RecordMeta& describe(json::Tag<AuthoredMemoryWriteState>) {
  using R = AuthoredMemoryWriteState;
  static const json::RecordMeta m = json::record<R>(
      "AuthoredMemoryWriteState", Unknown::Refuse,
      {field<&R::effect_id>("effect_id"), field<&R::binding_id>("binding_id"), field<&R::name>("name"),
       field<&R::kind>("kind"), field<&R::size_bytes>("size_bytes")});
  return m;
}

const json::RecordMeta& describe(json::Tag<AuthoredMemoryQueryState>) {
  using R = AuthoredMemoryQueryState;
  static const json::RecordMeta m = json::record<R>(
      "AuthoredMemoryQueryState", Unknown::Refuse,
      {field<&R::effect_id>("effect_id"), field<&R::binding_id>("binding_id"), field<&R::text>("text"),
       field<&R::requested_k>("requested_k")});
  return m;
}

// Every field here is marked defaulted. The u64 revision goes through wire::DecU64 and the window
// list through DecU64List. Only call_windows also takes omit_default and by_name_only.
const json::RecordMeta& describe(json::Tag<SyscallState>) {
  using R = SyscallState;
  static const json::RecordMeta m = json::record<R>(
      "SyscallState", Unknown::Refuse,
      {field<&R::policy_revision, wire::DecU64>("policy_revision").defaulted(),
       field<&R::live_config>("live_config").defaulted(),
       field<&R::provider_calls>("provider_calls").defaulted(),
       field<&R::consumed_call_ids>("consumed_call_ids").defaulted(),
       field<&R::authored_memory_writes>("authored_memory_writes").defaulted(),
       field<&R::authored_memory_queries>("authored_memory_queries").defaulted(),
       field<&R::memory_write_window_ms, DecU64List>("memory_write_window_ms").defaulted(),
       field<&R::call_windows, DecU64ListMap>("call_windows").defaulted().omit_default().by_name_only()});
  return m;
}

// Delegates to json::from_value. That finds the describe overload above through the Tag's template
// argument and returns the decoded state or the decoder's error unchanged.
json::Res<SyscallState> SyscallState::from_value(const json::Node& n) { return json::from_value<SyscallState>(n); }

}  // namespace kernel::checkpoint
