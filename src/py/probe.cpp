// Functions of the test build `_kernel_probe` only: they make the result classes the
// way the core will, and reach toolkit services (borrows, panics, host attributes)
// that no class of the module exposes to Python by itself.
#ifdef KERNEL_PY_PROBE

#include "py/records.hpp"
#include "checkpoint/candidate.hpp"
#include "checkpoint/encode.hpp"
#include "checkpoint/rebuild.hpp"
#include "txn/kernel.hpp"

namespace kernel::py {

txn::CanonicalKernel* canonical_kernel_of(PyObject* o);           // canonical_kernel.cpp
PyObject* new_canonical_kernel(const txn::CanonicalKernel& k);  // canonical_kernel.cpp

namespace {

// A copy of a kernel's whole runtime state, as a new kernel object.
PyObject* kernel_copy_fn(PyObject*, Args& a) {
  PyObject* obj = a[0];
  txn::CanonicalKernel* k = canonical_kernel_of(obj);
  if (k == nullptr) return nullptr;
  SharedBorrow b(obj);
  if (!b.ok()) return nullptr;
  return new_canonical_kernel(*k);
}

// Whether two kernels hold the same runtime state (ledger and Driver, every field).
PyObject* kernel_state_equal_fn(PyObject*, Args& a) {
  txn::CanonicalKernel* x = canonical_kernel_of(a[0]);
  if (x == nullptr) return nullptr;
  txn::CanonicalKernel* y = canonical_kernel_of(a[1]);
  if (y == nullptr) return nullptr;
  return PyBool_FromLong(*x == *y);
}

// The canonical bytes of a kernel's logical state, and of the state captured again from a
// driver rebuilt from it: (before, after). A refusal raises ValueError with its JSON.
PyObject* logical_state_round_trip_fn(PyObject*, Args& a) {
  PyObject* obj = a[0];
  txn::CanonicalKernel* k = canonical_kernel_of(obj);
  if (k == nullptr) return nullptr;
  SharedBorrow b(obj);
  if (!b.ok()) return nullptr;
  auto fail = [](const wire::KernelError& e) -> PyObject* {
    PyErr_SetString(PyExc_ValueError, e.write_json().c_str());
    return nullptr;
  };
  auto state = checkpoint::capture_kernel_state(k->ledger(), k->driver());
  if (!state.ok()) return fail(state.error());
  auto rebuilt = checkpoint::restore_runtime_from_logical_state(state.value());
  if (!rebuilt.ok()) return fail(rebuilt.error());
  auto again = checkpoint::capture_kernel_state(k->ledger(), rebuilt.value());
  if (!again.ok()) return fail(again.error());
  auto before = checkpoint::logical_state_canonical_bytes(state.value());
  auto after = checkpoint::logical_state_canonical_bytes(again.value());
  if (!before.ok() || !after.ok()) {
    PyErr_SetString(PyExc_ValueError, "the logical state is not canonical");
    return nullptr;
  }
  return Py_BuildValue("(y#y#)", before.value().data(), static_cast<Py_ssize_t>(before.value().size()),
                       after.value().data(), static_cast<Py_ssize_t>(after.value().size()));
}

// Sets the supervision policy of one task of the kernel's semantic kernel: a state only a
// restored checkpoint can give today. `child_failure` is the policy's byte (0 propagate ..
// 4 ignore); `max_restarts` None leaves the bound absent.
PyObject* set_supervision_fn(PyObject*, Args& a) {
  PyObject* obj = a[0];
  txn::CanonicalKernel* k = canonical_kernel_of(obj);
  if (k == nullptr) return nullptr;
  std::string task;
  std::uint32_t child_failure = 0;
  std::optional<std::uint32_t> max_restarts;
  if (!(a.get(1, task) && a.get(2, child_failure) && a.get(3, max_restarts))) return nullptr;
  ExclusiveBorrow b(obj);
  if (!b.ok()) return nullptr;
  driver::Driver d = k->driver();
  scheduler::TaskControlBlock* t = d.semantic_kernel ? d.semantic_kernel->tasks.find(task) : nullptr;
  if (t == nullptr || child_failure > 4) {
    PyErr_SetString(PyExc_ValueError, "no such task or policy");
    return nullptr;
  }
  t->supervision.child_failure = static_cast<scheduler::ChildFailurePolicy>(child_failure);
  t->supervision.max_restarts = max_restarts;
  k->replace_state(k->ledger(), std::move(d));
  Py_RETURN_NONE;
}

PyObject* make_preparation_fn(PyObject*, Args& a) {
  PreparationData r;
  if (!(a.get(0, r.status) && a.get(1, r.prepare_token) && a.get(2, r.step_seq) && a.get(3, r.expected_head) &&
        a.get(4, r.record_digest) && a.get(5, r.record_bytes) && a.get(6, r.planned_step_json) &&
        a.get(7, r.fault_json)))
    return nullptr;
  return make_preparation(std::move(r));
}

PyObject* make_commit_fn(PyObject*, Args& a) {
  CommitData r;
  if (!(a.get(0, r.step_seq) && a.get(1, r.record_digest) && a.get(2, r.planned_step_json) &&
        a.get(3, r.checkpoint_advice_json)))
    return nullptr;
  return make_commit(std::move(r));
}

PyObject* make_checkpoint_fn(PyObject*, Args& a) {
  CheckpointData r;
  std::string bytes;
  if (!(a.get(0, bytes) && a.get(1, r.through_step_seq) && a.get(2, r.covered_head) && a.get(3, r.state_digest) &&
        a.get(4, r.ack_token)))
    return nullptr;
  r.checkpoint_bytes = Bytes::copy_of(bytes);
  if (!r.checkpoint_bytes.ref) return nullptr;
  return make_checkpoint(std::move(r));
}

PyObject* make_restore_cost_fn(PyObject*, Args& a) {
  RestoreCostData r;
  if (!(a.get(0, r.records_before_checkpoint) && a.get(1, r.tail_inputs_replayed) &&
        a.get(2, r.records_after_checkpoint) && a.get(3, r.bytes_read)))
    return nullptr;
  return make_restore_cost(std::move(r));
}

PyObject* make_governance_verdict_fn(PyObject*, Args& a) {
  GovernanceVerdictData r;
  if (!(a.get(0, r.kind) && a.get(1, r.reason) && a.get(2, r.retry_after_ms))) return nullptr;
  return make_governance_verdict(std::move(r));
}

PyObject* make_criterion_fn(PyObject*, Args& a) {
  CriterionResultData r;
  double score = 0;
  if (!(a.get(0, r.criterion) && a.get(1, r.passed) && a.get(2, score) && a.get(3, r.feedback))) return nullptr;
  r.score = static_cast<float>(score);
  return make_instance(std::move(r));
}

PyObject* make_skill_candidate_fn(PyObject*, Args& a) {
  SkillCandidateData r;
  if (!(a.get(0, r.name) && a.get(1, r.description) && a.get(2, r.when_to_use) && a.get(3, r.content)))
    return nullptr;
  return make_instance(std::move(r));
}

PyObject* make_verdict_fn(PyObject*, Args& a) {
  VerdictData r;
  double score = 0;
  if (!(a.get(0, r.passed) && a.get(1, score) && a.get(2, r.feedback) && a.get(3, r.details) &&
        a.get(4, r.skill_candidate)))
    return nullptr;
  r.overall_score = static_cast<float>(score);
  return make_verdict(std::move(r));
}

PyObject* make_loop_result_fn(PyObject*, Args& a) {
  LoopResultData r;
  if (!(a.get(0, r.termination) && a.get(1, r.final_message) && a.get(2, r.turns_used) &&
        a.get(3, r.total_tokens_used)))
    return nullptr;
  return make_loop_result(std::move(r));
}

// What the signal router does with a signal: copy it out, make a new one from it.
PyObject* copy_signal_fn(PyObject*, Args& a) {
  RuntimeSignalData r;
  if (!read_runtime_signal(a[0], r)) {
    wrap_argument_error("signal");
    return nullptr;
  }
  return make_runtime_signal(std::move(r));
}

PyObject* panic_fn(PyObject*, Args& a) {
  std::string what;
  if (!a.get(0, what)) return nullptr;
  base::invariant_failed(what);
}

// (True, value) or (False, message); also checks that no error stays set.
PyObject* read_attr_fn(PyObject*, Args& a) {
  std::string name, kind;
  if (!(a.get(1, name) && a.get(2, kind))) return nullptr;
  PyObject* value = nullptr;
  std::string error;
  if (kind == "str") {
    auto r = attr_str(a[0], name.c_str());
    if (r.ok()) value = Conv<std::string>::to_py(*r); else error = r.error();
  } else if (kind == "bool") {
    auto r = attr_bool(a[0], name.c_str());
    if (r.ok()) value = Conv<bool>::to_py(*r); else error = r.error();
  } else {
    auto r = attr_f64(a[0], name.c_str());
    if (r.ok()) value = Conv<double>::to_py(*r); else error = r.error();
  }
  KERNEL_ASSERT(!PyErr_Occurred(), "attribute reading left an error set");
  if (value != nullptr) return Py_BuildValue("(ON)", Py_True, value);
  return Py_BuildValue("(Os#)", Py_False, error.data(), static_cast<Py_ssize_t>(error.size()));
}

// Runs `callback()` while `obj` (a SkillMetadata, a RuntimeSignal or a kernel) is
// borrowed, exclusively as a kernel's prepare, commit and restore hold it or shared as its
// readers do, so a test meets the borrow errors of a busy object without racing for them.
PyObject* while_borrowed_fn(PyObject*, Args& a) {
  bool exclusive = false;
  if (!a.get(1, exclusive)) return nullptr;
  PyObject* obj = a[0];
  if (!PyObject_TypeCheck(obj, ClassOf<SkillMetadataData>::type()) &&
      !PyObject_TypeCheck(obj, ClassOf<RuntimeSignalData>::type())) {
    if (canonical_kernel_of(obj) == nullptr) {
      PyErr_Clear();
      raise_cannot_convert(obj, "SkillMetadata");
      return nullptr;
    }
  }
  if (exclusive) {
    ExclusiveBorrow b(obj);
    if (!b.ok()) return nullptr;
    return PyObject_CallNoArgs(a[2]);
  }
  SharedBorrow b(obj);
  if (!b.ok()) return nullptr;
  return PyObject_CallNoArgs(a[2]);
}

constexpr FunctionDecl kFunctions[] = {
    {"", "make_preparation",
     signature("(status, prepare_token=None, step_seq=None, expected_head=None, record_digest=None, "
               "record_bytes=None, planned_step_json=None, fault_json=None)"),
     "", &make_preparation_fn},
    {"", "make_commit", signature("(step_seq, record_digest, planned_step_json, checkpoint_advice_json=None)"), "",
     &make_commit_fn},
    {"", "make_checkpoint", signature("(checkpoint_bytes, through_step_seq, covered_head, state_digest, ack_token)"),
     "", &make_checkpoint_fn},
    {"", "make_restore_cost",
     signature("(records_before_checkpoint, tail_inputs_replayed, records_after_checkpoint, bytes_read)"), "",
     &make_restore_cost_fn},
    {"", "make_governance_verdict", signature("(kind, reason=None, retry_after_ms=None)"), "",
     &make_governance_verdict_fn},
    {"", "make_criterion", signature("(criterion, passed, score, feedback)"), "", &make_criterion_fn},
    {"", "make_skill_candidate", signature("(name, description, when_to_use, content)"), "",
     &make_skill_candidate_fn},
    {"", "make_verdict", signature("(passed, overall_score, feedback, details, skill_candidate=None)"),
     "Make a Verdict as the verdict parser will.", &make_verdict_fn},
    {"", "make_loop_result", signature("(termination, final_message, turns_used, total_tokens_used)"), "",
     &make_loop_result_fn},
    {"", "copy_signal", signature("(signal)"), "", &copy_signal_fn},
    {"", "panic", signature("(what)"), "", &panic_fn},
    {"", "kernel_copy", signature("(kernel)"), "", &kernel_copy_fn},
    {"", "set_supervision", signature("(kernel, task_id, child_failure, max_restarts)"), "", &set_supervision_fn},
    {"", "kernel_state_equal", signature("(a, b)"), "", &kernel_state_equal_fn},
    {"", "logical_state_round_trip", signature("(kernel)"), "", &logical_state_round_trip_fn},
    {"", "read_attr", signature("(obj, name, kind)"), "", &read_attr_fn},
    {"", "while_borrowed", signature("(obj, exclusive, callback)"), "", &while_borrowed_fn},
};

template <std::size_t... I>
bool add_all(PyObject* m, std::index_sequence<I...>) {
  return (add_function(m, function_def<&kFunctions[I]>()) && ...);
}

}  // namespace

bool add_probe_functions(PyObject* module) {
  if (PyModule_AddObjectRef(module, "PanicException", panic_type()) < 0) return false;
  return add_all(module, std::make_index_sequence<std::size(kFunctions)>());
}

}  // namespace kernel::py

#endif
