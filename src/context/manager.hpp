// The context manager: an agent's working context inside one semantic kernel (task
// state, system, knowledge and history partitions, queued notices, payload handles,
// skill leases) with the operations the kernel and the driver call on it.
//
// The manager is a value: it copies (sharing its history elements and its immutable
// counter and strategies) and compares by content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/records.hpp"
#include "base/cow_list.hpp"
#include "context/records.hpp"
#include "governance/registry.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::config {
struct ResolvedOperationConfig;
}
namespace kernel::control {
struct TaskUpdate;
}

namespace kernel::context {

class ContextManager;

// One compaction strategy; stateless, so every copy of a manager shares them.
class CompressionStrategy {
 public:
  virtual ~CompressionStrategy() = default;
  // `target` is the total the run wants to reach, `budget` the manager's context
  // budget, `protected_count` the size of the protected prefix/suffix.
  virtual CompressionResult compress(ContextManager& manager, std::uint32_t target, std::uint32_t budget,
                                     std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const = 0;
};

struct StrategyEntry {
  std::uint8_t kind = 0;  // 1 snip, 2 micro, 3 collapse, 4 auto
  std::shared_ptr<const CompressionStrategy> strategy;
  // The strategies carry no state: the kind identifies one.
  bool operator==(const StrategyEntry& o) const { return kind == o.kind; }
};

// The four strategies in kind order: (1 SnipCompact ratio 0.05), (2 MicroCompact),
// (3 ContextCollapse), (4 AutoCompact).
std::vector<StrategyEntry> default_compaction_strategies();

// The shared, immutable token counter of a manager. Every counter counts the same way,
// so two managers compare equal whatever counter object they hold.
struct CounterRef {
  std::shared_ptr<const tokenizer::TokenCounter> ptr;
  const tokenizer::TokenCounter& operator*() const { return *ptr; }
  const tokenizer::TokenCounter* operator->() const { return ptr.get(); }
  bool operator==(const CounterRef&) const { return true; }
};

// What the kernel constructor passes in from the resolved configuration.
struct ContextSettings {
  std::uint32_t max_context_tokens = 128000;
  std::uint32_t knowledge_budget_ppm = 250000;
  bool collapse_old_assistant_narration = true;
};

// A tool call of one model turn as the recent-actions line sees it.
struct RecentCall {
  std::string name;
  std::string arguments;  // compact JSON text; empty for none
};

struct RenderMemo;  // context/render.cpp

// The last prompt rendered from a manager together with everything it was rendered from,
// so that rendering again from the same state hands it back instead of walking the
// history again. Copies of a manager share it; it compares equal always and is never
// written.
struct RenderMemoRef {
  std::shared_ptr<RenderMemo> ptr;
  bool operator==(const RenderMemoRef&) const { return true; }
};

struct DigestMemo;  // context/snapshot.hpp

// The hash states of the long texts the manager's provider calls digest, kept so the next
// call hashes only what changed (see `digest_memo`). A copy of a manager starts without
// them, so the memo is never shared between two managers; it compares equal always and is
// never written.
struct DigestMemoRef {
  std::shared_ptr<DigestMemo> ptr;
  DigestMemoRef() = default;
  DigestMemoRef(const DigestMemoRef&) noexcept {}
  DigestMemoRef& operator=(const DigestMemoRef& other) noexcept {
    if (this != &other) ptr.reset();
    return *this;
  }
  DigestMemoRef(DigestMemoRef&&) noexcept = default;
  DigestMemoRef& operator=(DigestMemoRef&&) noexcept = default;
  bool operator==(const DigestMemoRef&) const { return true; }
};

class ContextManager {
 public:
  // Fixed tuning values of every manager.
  static constexpr double kSnipThreshold = 0.7;
  static constexpr double kMicroThreshold = 0.8;
  static constexpr double kCollapseThreshold = 0.9;
  static constexpr double kAutoThreshold = 0.95;
  static constexpr double kRenewalThreshold = 0.98;
  static constexpr double kTargetAfterCompress = 0.65;
  static constexpr std::uint64_t kPreserveRecentTurns = 2;
  static constexpr std::uint32_t kIdleMicroCompactMinutes = 60;
  static constexpr double kRenewalCarryover = 0.05;
  static constexpr std::uint64_t kProtectedCount = 2;
  static constexpr std::size_t kMaxDirectives = 8;
  static constexpr std::size_t kMaxRecentActions = 6;
  static constexpr std::size_t kMaxCompressionLog = 64;

  // An empty manager with the four strategies, over the given counter.
  ContextManager(const ContextSettings& settings, std::shared_ptr<const tokenizer::TokenCounter> counter);
  // The same with the default settings and a counter from load_shared_tokenizer().
  ContextManager();
  // The manager of a semantic kernel: the context budget, knowledge share and narration
  // flag of the resolved configuration, its skill catalog and stable core tools. The
  // built-in registry entries are the kernel constructor's.
  static ContextManager from_config(const config::ResolvedOperationConfig& config,
                                    std::shared_ptr<const tokenizer::TokenCounter> counter);

  // ---- state ----
  TaskState task_state;
  MessagePartition system;
  KnowledgePartition knowledge;
  // Kernel notices queued for the next turn; shared between copies (a workflow root queues
  // one per child and may run thousands before a turn takes them).
  CowList<std::string> signals;
  MessagePartition history;
  std::optional<std::uint64_t> last_compact_ms;
  governance::ToolRegistry registry;  // the tool registry of the turn
  std::vector<StrategyEntry> compaction_strategies;
  std::uint64_t protected_count = kProtectedCount;
  CowVector<ContextHandle> handles;  // shared between copies of the manager until one changes
  std::uint32_t next_handle_id = 0;
  std::vector<KnowledgeSweep> knowledge_sweeps;
  std::optional<std::uint32_t> observed_prompt_tokens;
  double knowledge_budget = 0.25;  // fraction of the context budget knowledge may fill
  bool collapse_old_assistant_narration = true;
  std::uint32_t max_context_tokens = 128000;
  config::PromptBudget prompt_budget;
  CounterRef counter;
  std::map<std::string, config::SkillMetadata> skill_catalog;  // by skill name
  std::set<std::string> stable_core_tools;
  std::map<std::string, std::optional<std::uint32_t>> active_skills;  // name → lease_until_turn
  std::uint64_t state_generation = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t frozen_history_len = 0;
  std::uint64_t knowledge_reference_step = 0;
  std::uint32_t sprint = 0;
  bool knowledge_budget_warned = false;
  bool system_notice_style = false;
  mutable RenderMemoRef render_memo;
  mutable DigestMemoRef digest_memo;

  bool operator==(const ContextManager&) const = default;

  const tokenizer::TokenCounter& token_counter() const { return *counter; }

  // ---- operations ----

  // state_generation + 1 (saturating).
  void bump_generation();
  // state_generation + 1, then the text joins `signals`.
  void push_pending_prompt(std::string text);
  // The plan update of the model or the host: present fields replace the stored ones;
  // a plan arrives as labels, and only the last eight directives are kept.
  void apply_task_update(const control::TaskUpdate& update);
  void apply_task_update(const std::optional<std::vector<std::string>>& plan,
                         const std::optional<std::uint64_t>& current_step, const std::optional<std::string>& progress,
                         const std::optional<std::string>& scratchpad,
                         const std::optional<std::vector<std::string>>& blocked_on,
                         const std::optional<std::vector<std::string>>& preserved_refs,
                         const std::optional<std::vector<std::string>>& directives);
  // A keyed hit stages the content until the next knowledge boundary; otherwise a new
  // slot is appended.
  void upsert_knowledge(std::optional<std::string> key, CoreMessage message, std::uint32_t tokens, bool pinned);
  // Records one turn's tool calls as a recent-actions line (kernel tools skipped).
  void record_recent_actions(const std::vector<RecentCall>& calls);
  // Replaces the residency and tokens of the handle of `source` (returning the old
  // residency), or appends a new handle.
  std::optional<HandleResidency> put_handle(std::string source, HandleResidency residency, std::uint32_t tokens,
                                            HandleKind kind);

  // Skill leases.
  void set_skill_lease(std::string name, std::optional<std::uint32_t> lease_until_turn);
  void unload_skill(const std::string& name);
  void expire_skill_leases(std::uint32_t turn);

  // The exclusion flag of a payload handle: whether it stays out of the kernel's
  // narration collapse. Only tool results of the history take part; a tool result whose
  // call id the task state preserves is never collapsed. Derived from the handle and the
  // task state, so a rebuilt manager answers the same.
  bool collapse_excluded(const ContextHandle& handle) const;

  // Knowledge boundary, handle pruning and renewal.
  void apply_knowledge_boundary();
  void prune_unreferenced_handles();
  void renew();

  // Compaction run with the strategies up to `max_kind` towards `target`.
  struct CompactResult {
    CompressionResult result;
    std::optional<std::string> summary;
    bool operator==(const CompactResult&) const = default;
  };
  CompactResult compact(std::uint8_t max_kind, std::uint32_t target, std::optional<std::uint64_t> now);

  // The input budget: max_context_tokens minus the three prompt-budget values.
  std::uint32_t input_budget() const;
  // task-state block + system + knowledge + history tokens (saturating).
  std::uint32_t local_context_tokens() const;
  // The context pressure: observed_prompt_tokens, else the local total, over
  // max_context_tokens (0 for a budget of 0); not clamped.
  double pressure() const;
};

// Appends a message to the history with its count and keeps the bookkeeping current:
// counters, knowledge slot references, one handle per tool result.
void note_history_references(ContextManager& manager, CoreMessage message, std::uint32_t tokens);
// The same with the message's estimate as its count (each tool output counted once for
// both the estimate and its handle); returns the count.
std::uint32_t note_history_references(ContextManager& manager, CoreMessage message);

// The estimate of `message` (as estimate_message_tokens counts it) with the count of each
// tool-result output in part order in `outputs`; `known`, when given, holds those counts
// already (one per output), so only the other parts are counted.
std::uint32_t estimate_with_output_counts(const tokenizer::TokenCounter& counter, const CoreMessage& message,
                                          const std::vector<std::uint32_t>* known,
                                          std::vector<std::uint32_t>& outputs);

// The tool-output notes of message `index`, when they were taken of the element the
// partition holds there; none otherwise.
const ToolOutputNotes::Forms* tool_output_notes(const MessagePartition& partition, std::size_t index);
// Sets the measurement of message `index` to a measurement of `tokens` carrying `notes`
// (taken of the element held there).
void set_noted_measurement(MessagePartition& partition, std::size_t index, std::uint32_t tokens,
                           std::shared_ptr<const ToolOutputNotes::Forms> notes);

// The retention score of slot `index` against reference step `reference_step`; none
// past the slots. Pinned slots score the i64 maximum.
std::optional<std::int64_t> knowledge_retention_score(const std::vector<KnowledgeSlot>& slots, std::size_t index,
                                                      std::uint64_t reference_step);

}  // namespace kernel::context
