// The read-only result classes: what prepare, commit, checkpoint, restore, governance
// evaluation and verdict parsing hand back to Python. The core fills them through the
// make_... functions; Python cannot construct or change them.
#include "py/records.hpp"

namespace kernel::py {
namespace {

using PR = PreparationData;
// Getters built from member pointers. A second argument, where given, is the attribute's doc
// string, and the closing `{}` entry is the sentinel that ends a CPython getset table.
PyGetSetDef preparation_fields[] = {
    readonly<&PR::status>("status"),
    readonly<&PR::prepare_token>("prepare_token"),
    readonly<&PR::step_seq>("step_seq", "Python's arbitrary-precision `int` projection of `WireU64`."),
    readonly<&PR::expected_head>("expected_head"),
    readonly<&PR::record_digest>("record_digest"),
    readonly<&PR::record_bytes>("record_bytes", "Exact `KernelRecord::record_bytes()` from core."),
    readonly<&PR::planned_step_json>("planned_step_json"),
    readonly<&PR::fault_json>("fault_json"),
    {},
};
// Arguments in order: class name, signature, constructor, doc, repr, fields. With no signature and
// no constructor, these instances come from make_preparation rather than from calling the class.
constexpr ClassDecl<PR> kPreparationDecl{"_CanonicalPreparation", nullptr, nullptr, nullptr, nullptr,
                                         preparation_fields};

using CM = CommitData;
PyGetSetDef commit_fields[] = {
    readonly<&CM::step_seq>("step_seq"),
    readonly<&CM::record_digest>("record_digest"),
    readonly<&CM::planned_step_json>("planned_step_json"),
    readonly<&CM::checkpoint_advice_json>("checkpoint_advice_json"),
    {},
};
constexpr ClassDecl<CM> kCommitDecl{"_CanonicalCommit", nullptr, nullptr, nullptr, nullptr, commit_fields};

using CK = CheckpointData;
// `checkpoint_bytes` is a Bytes copy made before the record reaches make_checkpoint.
PyGetSetDef checkpoint_fields[] = {
    readonly<&CK::checkpoint_bytes>("checkpoint_bytes"),
    readonly<&CK::through_step_seq>("through_step_seq"),
    readonly<&CK::covered_head>("covered_head"),
    readonly<&CK::state_digest>("state_digest"),
    readonly<&CK::ack_token>("ack_token"),
    {},
};
constexpr ClassDecl<CK> kCheckpointDecl{"_CanonicalCheckpoint", nullptr, nullptr, nullptr, nullptr,
                                        checkpoint_fields};

using RC = RestoreCostData;
PyGetSetDef restore_cost_fields[] = {
    readonly<&RC::records_before_checkpoint>("records_before_checkpoint"),
    readonly<&RC::tail_inputs_replayed>("tail_inputs_replayed"),
    readonly<&RC::records_after_checkpoint>("records_after_checkpoint"),
    readonly<&RC::bytes_read>("bytes_read"),
    {},
};
constexpr ClassDecl<RC> kRestoreCostDecl{"_CanonicalRestoreCost", nullptr, nullptr, nullptr, nullptr,
                                         restore_cost_fields};

using GV = GovernanceVerdictData;
// Shows only `kind`, appended by repr_str; `reason` and `retry_after_ms` are left out of the repr.
std::string repr_governance(const GV& r) {
  std::string s = "GovernanceVerdict(kind=";
  repr_str(s, r.kind);
  return s + ")";
}
PyGetSetDef governance_fields[] = {
    readonly<&GV::kind>("kind"),
    readonly<&GV::reason>("reason"),
    readonly<&GV::retry_after_ms>("retry_after_ms"),
    {},
};
// Unlike the four canonical result declarations, this one passes a repr function.
constexpr ClassDecl<GV> kGovernanceDecl{"GovernanceVerdict", nullptr, nullptr, nullptr, &repr_governance,
                                        governance_fields};

using CR = CriterionResultData;
// Shows `criterion` and `passed` only, and spells the class as CriterionResult, while its Python
// name is PyCriterionResult.
std::string repr_criterion(const CR& r) {
  std::string s = "CriterionResult(criterion=";
  repr_str(s, r.criterion);
  s += ", passed=";
  repr_bool(s, r.passed);
  return s + ")";
}
PyGetSetDef criterion_fields[] = {
    readonly<&CR::criterion>("criterion"),
    readonly<&CR::passed>("passed"),
    readonly<&CR::score>("score"),
    readonly<&CR::feedback>("feedback"),
    {},
};
constexpr ClassDecl<CR> kCriterionDecl{"PyCriterionResult", nullptr, nullptr, nullptr, &repr_criterion,
                                       criterion_fields};

using SC = SkillCandidateData;
// Only the candidate's name appears; description, when_to_use and content are left out.
std::string repr_candidate(const SC& r) {
  std::string s = "SkillCandidate(name=";
  repr_str(s, r.name);
  return s + ")";
}
PyGetSetDef candidate_fields[] = {
    readonly<&SC::name>("name"),
    readonly<&SC::description>("description"),
    readonly<&SC::when_to_use>("when_to_use"),
    readonly<&SC::content>("content"),
    {},
};
constexpr ClassDecl<SC> kCandidateDecl{"SkillCandidate", nullptr, nullptr, nullptr, &repr_candidate,
                                       candidate_fields};

using VD = VerdictData;
// Shows `passed`, and `overall_score` formatted by repr_f32 from the stored float. Feedback,
// details and skill_candidate are left out.
std::string repr_verdict(const VD& r) {
  std::string s = "Verdict(passed=";
  repr_bool(s, r.passed);
  s += ", overall_score=";
  repr_f32(s, r.overall_score);
  return s + ")";
}
// The nested `details` and `skill_candidate` hold CriterionResultData and SkillCandidateData
// records, bound in this file as PyCriterionResult and SkillCandidate.
PyGetSetDef verdict_fields[] = {
    readonly<&VD::passed>("passed"),
    readonly<&VD::overall_score>("overall_score"),
    readonly<&VD::feedback>("feedback"),
    readonly<&VD::details>("details"),
    readonly<&VD::skill_candidate>("skill_candidate"),
    {},
};
// The only declaration in this file with a doc string; every other one passes nullptr.
constexpr ClassDecl<VD> kVerdictDecl{
    "Verdict", nullptr, nullptr,
    "The structured verdict from [`parse_verdict`]: `passed`, `overall_score`, `feedback`, per-criterion\n"
    "`details`, and an optional `skill_candidate` distilled from a passing run.",
    &repr_verdict, verdict_fields};

}  // namespace

// Each type() hands its declaration to type_once. These definitions complete the ClassOf
// specialisations declared in records.hpp.
PyTypeObject* ClassOf<PreparationData>::type() { return type_once(kPreparationDecl); }
PyTypeObject* ClassOf<CommitData>::type() { return type_once(kCommitDecl); }
PyTypeObject* ClassOf<CheckpointData>::type() { return type_once(kCheckpointDecl); }
PyTypeObject* ClassOf<RestoreCostData>::type() { return type_once(kRestoreCostDecl); }
PyTypeObject* ClassOf<GovernanceVerdictData>::type() { return type_once(kGovernanceDecl); }
PyTypeObject* ClassOf<CriterionResultData>::type() { return type_once(kCriterionDecl); }
PyTypeObject* ClassOf<SkillCandidateData>::type() { return type_once(kCandidateDecl); }
PyTypeObject* ClassOf<VerdictData>::type() { return type_once(kVerdictDecl); }

// Each maker moves its record into make_instance and returns that call's result: the instance, or
// nullptr with the error set.
PyObject* make_preparation(PreparationData rec) { return make_instance(std::move(rec)); }
PyObject* make_commit(CommitData rec) { return make_instance(std::move(rec)); }
PyObject* make_checkpoint(CheckpointData rec) { return make_instance(std::move(rec)); }
PyObject* make_restore_cost(RestoreCostData rec) { return make_instance(std::move(rec)); }
PyObject* make_governance_verdict(GovernanceVerdictData rec) { return make_instance(std::move(rec)); }
PyObject* make_verdict(VerdictData rec) { return make_instance(std::move(rec)); }

}  // namespace kernel::py
