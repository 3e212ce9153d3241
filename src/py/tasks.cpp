// ToolExecutionResult, ToolSchema, RuntimeTask, LoopPolicy, LoopResult, TaskUpdate and
// SkillMetadata: the host's tool, task, loop and skill data.
#include "py/records.hpp"

namespace kernel::py {
namespace {

// ---------------------------------------------------------------- ToolExecutionResult

using TER = ToolExecutionResultData;

// Only the presence of "=" is parsed: it marks a parameter that may be omitted, while an omitted
// field keeps the record's member initialiser; the text also begins the class docstring.
constexpr Signature kResultSig = signature("(call_id, output, is_error=False, is_fatal=False, error_kind=None)");

// Arguments convert in signature order, and the first failing conversion ends the chain with its
// error set.
bool construct_result(Args& a, TER& r) {
  return a.get(0, r.call_id) && a.get(1, r.output) && a.get(2, r.is_error) && a.get(3, r.is_fatal) &&
         a.get(4, r.error_kind);
}

PyGetSetDef result_fields[] = {
    field<&TER::call_id>("call_id"),   field<&TER::output>("output"),         field<&TER::is_error>("is_error"),
    field<&TER::is_fatal>("is_fatal"), field<&TER::error_kind>("error_kind"), {},
};

// A constructor signature with an empty doc gives the docstring "ToolExecutionResult(call_id,
// ...)\n--\n\n"; without a repr, the interpreter's default representation is used.
constexpr ClassDecl<TER> kResultDecl{"ToolExecutionResult", &kResultSig, &construct_result, "", nullptr,
                                     result_fields};

// ---------------------------------------------------------------- ToolSchema

using TS = ToolSchemaData;

constexpr Signature kSchemaSig = signature("(name, description, parameters)");

bool construct_schema(Args& a, TS& r) { return a.get(0, r.name) && a.get(1, r.description) && a.get(2, r.parameters); }

PyGetSetDef schema_fields[] = {
    field<&TS::name>("name"),
    field<&TS::description>("description"),
    field<&TS::parameters>("parameters", "JSON-encoded JSON Schema. Python: `json.dumps(schema)`."),
    {},
};

constexpr ClassDecl<TS> kSchemaDecl{"ToolSchema", &kSchemaSig, &construct_schema, "", nullptr, schema_fields};

// ---------------------------------------------------------------- RuntimeTask

using RT = RuntimeTaskData;

constexpr Signature kTaskSig = signature("(goal, criteria=None, lane=None)");

// criteria goes through get_or_default, so an explicit None keeps its initial value, while lane
// uses get and converts None by its field's kind.
bool construct_task(Args& a, RT& r) { return a.get(0, r.goal) && a.get_or_default(1, r.criteria) && a.get(2, r.lane); }

PyGetSetDef task_fields[] = {
    field<&RT::goal>("goal"),
    field<&RT::criteria>("criteria"),
    field<&RT::lane>("lane", "`\"orchestrate\"` | `\"implement\"` (default) | `\"retrieve\"` | `\"verify\"`"),
    {},
};

constexpr ClassDecl<RT> kTaskDecl{"RuntimeTask", &kTaskSig, &construct_task, "", nullptr, task_fields};

// ---------------------------------------------------------------- LoopPolicy

using LP = LoopPolicyData;

// The numbers are documentation only: LoopPolicy(max_turns=5) leaves the other three fields at
// their initialisers.
constexpr Signature kPolicySig =
    signature("(max_tokens=128000, max_turns=25, max_total_tokens=1000000, timeout_ms=None)");

bool construct_policy(Args& a, LP& r) {
  return a.get(0, r.max_tokens) && a.get(1, r.max_turns) && a.get(2, r.max_total_tokens) && a.get(3, r.timeout_ms);
}

PyGetSetDef policy_fields[] = {
    field<&LP::max_tokens>("max_tokens"),
    field<&LP::max_turns>("max_turns"),
    field<&LP::max_total_tokens>("max_total_tokens"),
    field<&LP::timeout_ms>("timeout_ms"),
    {},
};

constexpr ClassDecl<LP> kPolicyDecl{"LoopPolicy", &kPolicySig, &construct_policy, "", nullptr, policy_fields};

// ---------------------------------------------------------------- LoopResult

using LR = LoopResultData;

// readonly entries have no setter, so assigning these attributes from Python fails.
PyGetSetDef loop_result_fields[] = {
    readonly<&LR::termination>("termination"),
    readonly<&LR::final_message>("final_message"),
    readonly<&LR::turns_used>("turns_used"),
    readonly<&LR::total_tokens_used>("total_tokens_used"),
    {},
};

// Without a signature the type's tp_new is no_constructor, so instances come only from
// make_loop_result.
constexpr ClassDecl<LR> kLoopResultDecl{"LoopResult", nullptr, nullptr, nullptr, nullptr, loop_result_fields};

// ---------------------------------------------------------------- TaskUpdate

using TU = TaskUpdateData;

constexpr Signature kUpdateSig =
    signature("(plan=None, current_step=None, progress=None, scratchpad=None, blocked_on=None, preserved_refs=None)");

bool construct_update(Args& a, TU& r) {
  return a.get(0, r.plan) && a.get(1, r.current_step) && a.get(2, r.progress) && a.get(3, r.scratchpad) &&
         a.get(4, r.blocked_on) && a.get(5, r.preserved_refs);
}

PyGetSetDef update_fields[] = {
    field<&TU::plan>("plan"),         field<&TU::current_step>("current_step"),
    field<&TU::progress>("progress"), field<&TU::scratchpad>("scratchpad"),
    field<&TU::blocked_on>("blocked_on"), field<&TU::preserved_refs>("preserved_refs"),
    {},
};

constexpr ClassDecl<TU> kUpdateDecl{"TaskUpdate", &kUpdateSig, &construct_update, "", nullptr, update_fields};

// ---------------------------------------------------------------- SkillMetadata

using SM = SkillMetadataData;

constexpr Signature kSkillSig = signature(
    "(name, description=..., when_to_use=None, allowed_tools=None, capability_grants=None, effort=None, "
    "estimated_tokens=0)");

// allowed_tools and capability_grants use get_or_default, so passing None keeps their initial
// values.
bool construct_skill(Args& a, SM& r) {
  return a.get(0, r.name) && a.get(1, r.description) && a.get(2, r.when_to_use) &&
         a.get_or_default(3, r.allowed_tools) && a.get_or_default(4, r.capability_grants) && a.get(5, r.effort) &&
         a.get(6, r.estimated_tokens);
}

// A name of "x", an effort of 3 and zero tokens give SkillMetadata(name="x", effort=Some(3),
// est_tokens=0); an absent effort prints None.
std::string repr_skill(const SM& r) {
  std::string s = "SkillMetadata(name=";
  repr_str(s, r.name);
  s += ", effort=";
  if (r.effort) {
    s += "Some(";
    repr_u64(s, *r.effort);
    s += ")";
  } else {
    s += "None";
  }
  s += ", est_tokens=";
  repr_u64(s, r.estimated_tokens);
  return s + ")";
}

int traverse_skill(const SM& r, visitproc visit, void* arg) {
  // Py_VISIT returns early with a nonzero answer from the visitor; otherwise every grant is
  // visited and 0 is returned.
  for (const PyRef& g : r.capability_grants) Py_VISIT(g.get());
  return 0;
}

void clear_skill(SM& r) {
  // The grants move into a local first, so the record's vector is already empty when their
  // references drop on return, and Python code those releases run sees no half-cleared vector.
  std::vector<PyRef> dropped;
  dropped.swap(r.capability_grants);
}

PyGetSetDef skill_fields[] = {
    field<&SM::name>("name"),
    field<&SM::description>("description"),
    field<&SM::when_to_use>("when_to_use"),
    field<&SM::allowed_tools>("allowed_tools"),
    field<&SM::capability_grants>("capability_grants"),
    field<&SM::effort>("effort"),
    field<&SM::estimated_tokens>("estimated_tokens"),
    {},
};

// A set traverse makes create_type mark the class for garbage collection and install both traverse
// and clear.
constexpr ClassDecl<SM> kSkillDecl{"SkillMetadata", &kSkillSig, &construct_skill, "",          &repr_skill,
                                   skill_fields,    nullptr,    &traverse_skill,  &clear_skill};

}  // namespace

// Each type() builds its class on the first call and then returns the same object; a failed build
// returns nullptr and is retried on the next call.
PyTypeObject* ClassOf<ToolExecutionResultData>::type() { return type_once(kResultDecl); }
PyTypeObject* ClassOf<ToolSchemaData>::type() { return type_once(kSchemaDecl); }
PyTypeObject* ClassOf<RuntimeTaskData>::type() { return type_once(kTaskDecl); }
PyTypeObject* ClassOf<LoopPolicyData>::type() { return type_once(kPolicyDecl); }
PyTypeObject* ClassOf<LoopResultData>::type() { return type_once(kLoopResultDecl); }
PyTypeObject* ClassOf<TaskUpdateData>::type() { return type_once(kUpdateDecl); }
PyTypeObject* ClassOf<SkillMetadataData>::type() { return type_once(kSkillDecl); }

PyObject* make_loop_result(LoopResultData rec) { return make_instance(std::move(rec)); }

}  // namespace kernel::py
