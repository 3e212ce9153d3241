// The records behind the data and result classes of `_kernel`, and their bindings.
// Every instance holds one record; reading a field copies out of it, so these are
// also the types the core fills to hand results to Python (`make_...`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/toolkit.hpp"

namespace kernel::py {

// ---------------------------------------------------------------- messages

struct ContentPartData {
  // `type` is the one plain string here. Every other field is optional, so an absent value is told
  // apart from an empty string or false.
  std::string type;
  std::optional<std::string> text, url, source_kind, source_data, media_type, detail, call_id, output;
  std::optional<bool> is_error;
  std::optional<std::string> file_id, provider_id, endpoint_id;
};

struct ToolCallData {
  std::string id, name, arguments;
};

struct ModelMessageData {
  std::string role, content;
  // The optional around the vector lets a message with no parts list differ from one whose list is
  // empty.
  std::optional<std::vector<ContentPartData>> content_parts;
  std::vector<ToolCallData> tool_calls;
};

// ---------------------------------------------------------------- tasks, loops, tools, skills

struct ToolExecutionResultData {
  std::string call_id, output;
  bool is_error = false;
  bool is_fatal = false;
  std::optional<std::string> error_kind;
};

struct ToolSchemaData {
  std::string name, description, parameters;
};

struct RuntimeTaskData {
  std::string goal;
  std::vector<std::string> criteria;
  std::optional<std::string> lane;
};

struct LoopPolicyData {
  // A default-constructed record starts with these bounds (128000, 25 and 1000000) and no
  // `timeout_ms`. The overall token bound is 64-bit, while the other two are 32-bit.
  std::uint32_t max_tokens = 128000;
  std::uint32_t max_turns = 25;
  std::uint64_t max_total_tokens = 1000000;
  std::optional<std::uint64_t> timeout_ms;
};

struct LoopResultData {
  std::string termination;
  std::optional<ModelMessageData> final_message;
  std::uint32_t turns_used = 0;
  std::uint64_t total_tokens_used = 0;
};

struct TaskUpdateData {
  std::optional<std::vector<std::string>> plan;
  std::optional<std::uint32_t> current_step;
  std::optional<std::string> progress, scratchpad;
  std::optional<std::vector<std::string>> blocked_on, preserved_refs;
};

struct SkillMetadataData {
  std::string name, description;
  std::optional<std::string> when_to_use;
  std::vector<std::string> allowed_tools;
  std::vector<PyRef> capability_grants;  // the host's objects, by reference
  std::optional<std::uint8_t> effort;
  std::uint32_t estimated_tokens = 0;
};

// ---------------------------------------------------------------- session and memory

struct SessionDataData {
  std::string session_id, agent_id;
  std::vector<ModelMessageData> messages;
  // Held as text, starting as "null" rather than as an empty string, as RuntimeSignalData's
  // `payload` does.
  std::string metadata = "null";
  double created_at_ms = 0.0;
  double updated_at_ms = 0.0;
};

struct MemoryScopeData {
  // Trailing underscore because `namespace` is a C++ keyword.
  std::string tenant_id, namespace_;
};

struct MemoryProvenanceData {
  std::optional<std::string> session_id;
  std::string author, trust;
  std::vector<std::string> evidence_refs;
};

struct MemoryRecordData {
  std::string record_id;
  MemoryScopeData scope;
  std::string name, kind, content, description;
  MemoryProvenanceData provenance;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> last_recalled_at;
  std::uint64_t recall_count = 0;
  double confidence = 0.0;
  std::vector<std::string> links;
  bool pinned = false;
  std::optional<std::uint32_t> ttl_days;
};

// ---------------------------------------------------------------- signals

struct RuntimeSignalData {
  std::string id, source;
  // Starts at "event", the same default the RuntimeSignal signature gives; `payload` likewise
  // starts as "null", matching its signature default.
  std::string signal_type = "event";
  std::string urgency, summary;
  std::string payload = "null";
  std::optional<std::string> dedupe_key, recipient;
  // An absent deadline stays absent through the router: core_signal converts it only when set, and
  // host_signal converts it back only when set.
  std::optional<double> deadline_ms;
  std::optional<std::string> coalesce_key;
  // construct_signal, core_signal and host_signal each turn a count of 0 into 1. So a signal built
  // or routed with 0 ends up counting itself once.
  std::uint32_t coalesced_count = 1;
  // A double on the host side. On ingest the router passes it through host_millis and uses the
  // result as the queue's current time.
  double timestamp_ms = 0.0;
};

// ---------------------------------------------------------------- results

struct PreparationData {
  // The only field a preparation must have; every other field may be absent.
  std::string status;
  std::optional<std::string> prepare_token;
  std::optional<std::uint64_t> step_seq;
  std::optional<std::string> expected_head, record_digest;
  std::optional<Bytes> record_bytes;  // Bytes::copy_of(record)
  std::optional<Str> planned_step_json;
  std::optional<std::string> fault_json;
};

struct CommitData {
  std::uint64_t step_seq = 0;
  std::string record_digest;
  Str planned_step_json;
  std::optional<std::string> checkpoint_advice_json;
};

struct CheckpointData {
  // The probe's make_checkpoint_fn stops when this copy ends with a null `ref`, so no checkpoint
  // instance is made without its bytes.
  Bytes checkpoint_bytes;  // Bytes::copy_of(checkpoint)
  std::uint64_t through_step_seq = 0;
  std::string covered_head, state_digest, ack_token;
};

struct RestoreCostData {
  std::uint64_t records_before_checkpoint = 0;
  std::uint64_t tail_inputs_replayed = 0;
  std::uint64_t records_after_checkpoint = 0;
  std::uint64_t bytes_read = 0;
};

struct GovernanceVerdictData {
  std::string kind;
  std::optional<std::string> reason;
  std::optional<double> retry_after_ms;
};

struct CriterionResultData {
  std::string criterion;
  bool passed = false;
  // Single precision: the probe reads the score as a double and narrows it. For example, 0.1 comes
  // back as the nearest float, about 0.10000000149.
  float score = 0.0f;
  std::string feedback;
};

struct SkillCandidateData {
  std::string name, description;
  std::optional<std::string> when_to_use;
  std::string content;
};

struct VerdictData {
  bool passed = false;
  // Narrowed from a double the same way as CriterionResultData::score.
  float overall_score = 0.0f;
  std::string feedback;
  std::vector<CriterionResultData> details;
  std::optional<SkillCandidateData> skill_candidate;
};

// ---------------------------------------------------------------- class bindings

#define KERNEL_PY_BIND(Record, PyName)             \
  template <>                                      \
  struct ClassOf<Record> {                         \
    static constexpr const char* name = PyName;    \
    static PyTypeObject* type();                   \
  }

// Each line specialises ClassOf for one record, giving its Python class name and declaring type().
// results.cpp and signal.cpp define type() for the result records and for RuntimeSignal. Python
// names can differ from record names, as ContentPartData becomes ContentPartObj.
KERNEL_PY_BIND(ContentPartData, "ContentPartObj");
KERNEL_PY_BIND(ModelMessageData, "ModelMessage");
KERNEL_PY_BIND(ToolCallData, "ToolCall");
KERNEL_PY_BIND(ToolExecutionResultData, "ToolExecutionResult");
KERNEL_PY_BIND(ToolSchemaData, "ToolSchema");
KERNEL_PY_BIND(RuntimeTaskData, "RuntimeTask");
KERNEL_PY_BIND(LoopPolicyData, "LoopPolicy");
KERNEL_PY_BIND(LoopResultData, "LoopResult");
KERNEL_PY_BIND(TaskUpdateData, "TaskUpdate");
KERNEL_PY_BIND(SkillMetadataData, "SkillMetadata");
KERNEL_PY_BIND(PreparationData, "_CanonicalPreparation");
KERNEL_PY_BIND(CommitData, "_CanonicalCommit");
KERNEL_PY_BIND(CheckpointData, "_CanonicalCheckpoint");
KERNEL_PY_BIND(RestoreCostData, "_CanonicalRestoreCost");
KERNEL_PY_BIND(RuntimeSignalData, "RuntimeSignal");
KERNEL_PY_BIND(GovernanceVerdictData, "GovernanceVerdict");
KERNEL_PY_BIND(SessionDataData, "SessionData");
KERNEL_PY_BIND(MemoryScopeData, "MemoryScope");
KERNEL_PY_BIND(MemoryProvenanceData, "MemoryProvenance");
KERNEL_PY_BIND(MemoryRecordData, "MemoryRecord");
KERNEL_PY_BIND(CriterionResultData, "PyCriterionResult");
KERNEL_PY_BIND(SkillCandidateData, "SkillCandidate");
KERNEL_PY_BIND(VerdictData, "Verdict");

#undef KERNEL_PY_BIND

// ---------------------------------------------------------------- makers for the core

// Each returns a new instance holding the record, or nullptr with the error set.
PyObject* make_model_message(ModelMessageData rec);
// Each maker takes its record by value, so a caller can move a filled record in. The probe's
// make_... functions call these with records read from their arguments.
PyObject* make_loop_result(LoopResultData rec);
PyObject* make_preparation(PreparationData rec);
PyObject* make_commit(CommitData rec);
PyObject* make_checkpoint(CheckpointData rec);
PyObject* make_restore_cost(RestoreCostData rec);
PyObject* make_governance_verdict(GovernanceVerdictData rec);
PyObject* make_verdict(VerdictData rec);
// A new RuntimeSignal holding `rec` as it is (no identifier drawn, no constructor run).
PyObject* make_runtime_signal(RuntimeSignalData rec);
// Copies the record out of a RuntimeSignal (or subclass) under a shared borrow;
// false with the error set when `obj` is not one or is mutably borrowed.
bool read_runtime_signal(PyObject* obj, RuntimeSignalData& out);

}  // namespace kernel::py
