/*
 * Refuses inputs that would grow an operation's collections past their resolved limits.
 * start_operation is judged on the raw counts of its initial messages and knowledge.
 * seed_knowledge is judged on how many entries the kernel would hold after seeding: keyless
 * entries and keys not yet held each add one, and known keys replace an entry.
 */
#include "driver/limits.hpp"

#include <set>
#include <string>
#include <string_view>

namespace kernel::driver {
namespace {

// The noun "knowledge entries" is fixed in the text, so this serves only the knowledge checks. The
// initial-message check builds its own message.
wire::KernelError over_limit(std::string what, std::size_t count, std::uint32_t limit) {
  return {wire::KernelErrorCode::ResourceLimitExceeded,
          what + " " + std::to_string(count) + " " + "knowledge entries; the operation limit is " + std::to_string(limit)};
}

// How many knowledge entries the kernel holds once `entries` are seeded: an entry whose key
// is already held (or given earlier in the batch) replaces that entry, any other adds one.
std::size_t knowledge_held_after(const scheduler::SemanticKernel& k, const std::vector<types::KnowledgeEntry>& entries) {
  std::set<std::string_view> keys;
  for (const auto& slot : k.context.knowledge.slots)
    if (slot.key) keys.insert(*slot.key);
  // Counting starts from every held slot, keyed or not. E.g. 3 slots (keys a, b and one keyless)
  // seeded with {a, c, keyless} gives 3 + 0 + 1 + 1 = 5.
  std::size_t held = k.context.knowledge.slots.size();
  for (const auto& e : entries)
    if (!e.key || keys.insert(*e.key).second) ++held;
  return held;
}

}  // namespace

base::Result<void, wire::KernelError> check_collection_limits(const Driver& driver, const input::NormalizedInput& input,
                                                              const config::ResolvedCollectionLimits& limits) {
  if (const auto* start = std::get_if<input::StartOperation>(&input.input.v)) {
    const input::InitialContext& initial = start->initial_context;
    if (initial.messages.size() > limits.initial_messages)
      return base::err(wire::KernelError{wire::KernelErrorCode::ResourceLimitExceeded,
                                         "start_operation carries " + std::to_string(initial.messages.size()) +
                                             " initial messages; the operation limit is " +
                                             std::to_string(limits.initial_messages)});
    if (initial.knowledge.size() > limits.knowledge_entries)
      return base::err(over_limit("start_operation carries", initial.knowledge.size(), limits.knowledge_entries));
    return {};
  }
  const auto* control = std::get_if<control::HostControl>(&input.input.v);
  // Other host commands, and any control input before a kernel exists, pass unchecked.
  if (control == nullptr || !driver.semantic_kernel) return {};
  const auto* seed = std::get_if<control::SeedKnowledgeCommand>(&control->command.v);
  if (seed == nullptr) return {};
  const std::size_t held = knowledge_held_after(*driver.semantic_kernel, seed->entries);
  // A seed that does not raise the held count passes even above the limit, so a kernel already
  // past it can still replace keyed entries.
  if (held > limits.knowledge_entries && held > driver.semantic_kernel->context.knowledge.slots.size())
    return base::err(over_limit("seed_knowledge would hold", held, limits.knowledge_entries));
  return {};
}

}  // namespace kernel::driver
