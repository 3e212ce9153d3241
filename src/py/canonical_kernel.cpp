// _CanonicalKernel: the host's handle on one operation. Every method copies its arguments
// in and answers with fresh objects; the kernel's own work runs outside the interpreter
// lock, under the borrow that keeps a second thread out of this kernel; refusals of commit, abort, the checkpoint methods and restore raise
// ValueError (the kernel error's JSON text, or the plain wire-scalar sentence), prepare
// returns its refusal inside the preparation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/candidate.hpp"
#include "checkpoint/replay.hpp"
#include "py/records.hpp"
#include "txn/kernel.hpp"

namespace kernel::py {
namespace {

// `prepared_step` is the planned-step str the last prepare handed out and `prepared_text`
// the text it was made of: the commit of that step hands out the very same object instead
// of converting the text again (comparing the texts' bytes costs far less than converting
// them, or than reading a str's UTF-8 form back).
struct CanonicalKernelData {
  txn::CanonicalKernel kernel;
  Str prepared_step;
  // Empty when no step is held. commit treats empty text as never matching.
  std::string prepared_text;
};

// Both members are cleared. The swap also releases the text's buffer, which clear() would keep.
void forget_prepared_step(PyObject* self) {
  auto& rec = as<CanonicalKernelData>(self)->rec;
  rec.prepared_step = Str{};
  std::string().swap(rec.prepared_text);
}

// There is no type check here: callers hold a _CanonicalKernel, and canonical_kernel_of checks
// that first for other objects.
txn::CanonicalKernel& kernel_of(PyObject* self) { return as<CanonicalKernelData>(self)->rec.kernel; }

// Returns null with a Python error set when the text cannot be made into a str.
PyObject* str_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// If the message str cannot be made, the error from that attempt stays set instead. Either way
// null is returned for the caller to hand back to Python.
PyObject* raise_value_error(std::string_view text) {
  PyRef msg = PyRef::steal(str_of(text));
  if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
  return nullptr;
}

// The kernel call and the decoding of the planned step run outside the interpreter lock, under an
// exclusive borrow that ends before the preparation is built. A rejected outcome is returned in
// the preparation rather than raised.
PyObject* prepare(PyObject* self, Args& a) {
  std::string input_json;
  if (!a.get(0, input_json)) return nullptr;
  txn::PrepareOutcome o;
  DecodedText planned;  // the planned step's text, decoded for its str outside the lock
  {
    ExclusiveBorrow b(self);
    if (!b.ok()) return nullptr;
    outside_lock([&] {
      o = kernel_of(self).prepare(input_json);
      // Decoding here keeps the costly part of making the str off the interpreter lock. Only the
      // cheap Str::of runs with the lock held.
      if (o.planned_step_json) planned = DecodedText::of(*o.planned_step_json);
    });
    // Dropping the held step after every prepare, whatever its outcome, keeps commit from reusing
    // the str of an earlier prepare.
    forget_prepared_step(self);
  }
  PreparationData r;
  switch (o.status) {
    case txn::PrepareOutcome::Status::Prepared:
      r.status = "prepared";
      break;
    case txn::PrepareOutcome::Status::Replayed:
      r.status = "replayed";
      break;
    case txn::PrepareOutcome::Status::Rejected:
      r.status = "rejected";
      break;
  }
  r.prepare_token = std::move(o.prepare_token);
  r.step_seq = o.step_seq;
  r.expected_head = std::move(o.expected_head);
  r.record_digest = std::move(o.record_digest);
  if (o.record_bytes) r.record_bytes = Bytes::copy_of(*o.record_bytes);
  if (o.planned_step_json) {
    r.planned_step_json = Str::of(planned);
    // A failed str creation leaves its Python error set.
    if (!r.planned_step_json->ref) return nullptr;
    // Only a Prepared outcome stores the str and its text for commit to reuse.
    if (o.status == txn::PrepareOutcome::Status::Prepared) {
      // Another thread may hold the kernel by now: the step is prepared all the same, and
      // commit then converts the text itself.
      ExclusiveBorrow b(self);
      if (b.ok()) {
        as<CanonicalKernelData>(self)->rec.prepared_step = *r.planned_step_json;
        as<CanonicalKernelData>(self)->rec.prepared_text = std::move(*o.planned_step_json);
      } else {
        // The preparation is still returned, so the failed borrow's error must not stay set.
        PyErr_Clear();
      }
    }
  }
  // The fault goes into the preparation as JSON text.
  if (o.fault) r.fault_json = o.fault->write_json();
  return make_preparation(std::move(r));
}

PyObject* commit(PyObject* self, Args& a) {
  std::string token, head;
  if (!a.get(0, token) || !a.get(1, head)) return nullptr;
  // The borrow lasts to the end, because the held step is read and moved out after the kernel
  // call.
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  // The committed step is the prepared one, so its str is normally the one prepare made;
  // the bytes are compared all the same, with the lock released as for the commit itself.
  auto& rec = as<CanonicalKernelData>(self)->rec;
  bool same_step = false;
  auto r = outside_lock([&] {
    auto r = kernel_of(self).commit(token, head);
    // The comparison reads the held text while the lock is released. This is safe to rely on only
    // because the exclusive borrow keeps other threads off this object.
    same_step = r.ok() && !rec.prepared_text.empty() && rec.prepared_text == r.value().planned_step_json;
    return r;
  });
  // A refused commit leaves the held step in place.
  if (!r.ok()) return raise_value_error(r.error().text());
  CommitData c;
  c.step_seq = r.value().step_seq;
  c.record_digest = std::move(r.value().record_digest);
  // The held str moves into the answer and the held step is dropped, so a later commit cannot hand
  // out the same object again.
  if (same_step && rec.prepared_step.ref) {
    c.planned_step_json = std::move(rec.prepared_step);
    forget_prepared_step(self);
  } else {
    c.planned_step_json = Str::of(DecodedText::of(r.value().planned_step_json));
    if (!c.planned_step_json.ref) return nullptr;
  }
  c.checkpoint_advice_json = std::move(r.value().checkpoint_advice_json);
  return make_commit(std::move(c));
}

PyObject* abort_candidate(PyObject* self, Args& a) {
  std::string token;
  if (!a.get(0, token)) return nullptr;
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  auto r = outside_lock([&] { return kernel_of(self).abort(token); });
  // A refused abort keeps the held step, so a later commit of that token can still reuse its str.
  if (r.ok()) forget_prepared_step(self);
  if (!r.ok()) return raise_value_error(r.error().text());
  Py_RETURN_NONE;
}

PyObject* ack_checkpoint(PyObject* self, Args& a) {
  std::uint64_t through = 0;
  std::string head;
  if (!a.get(0, through) || !a.get(1, head)) return nullptr;
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  auto r = outside_lock([&] { return kernel_of(self).ack_checkpoint(through, head); });
  if (!r.ok()) return raise_value_error(r.error().text());
  Py_RETURN_NONE;
}

// Uses the unchecked bytes macros, so the argument must hold a bytes object. The copy lets the
// kernel work outside the lock without touching Python objects.
std::string copy_of_bytes(const Bytes& b) {
  return std::string(PyBytes_AS_STRING(b.ref.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ref.get())));
}

// All arguments are copied before the borrow and the lock release. The held step is dropped
// whether or not the restore succeeds.
PyObject* restore(PyObject* self, Args& a) {
  std::optional<Bytes> checkpoint_arg;
  std::vector<Bytes> record_args;
  if (!a.get(0, checkpoint_arg) || !a.get(1, record_args)) return nullptr;
  std::optional<std::string> checkpoint;
  if (checkpoint_arg) checkpoint = copy_of_bytes(*checkpoint_arg);
  std::vector<std::string> records;
  records.reserve(record_args.size());
  for (const Bytes& b : record_args) records.push_back(copy_of_bytes(b));
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  auto r = outside_lock([&] { return checkpoint::restore_kernel(kernel_of(self), checkpoint, records); });
  forget_prepared_step(self);
  // Restore refusals are raised as the kernel error's JSON text.
  if (!r.ok()) return raise_value_error(r.error().write_json());
  const checkpoint::RestoreCost& c = r.value();
  return make_restore_cost(
      RestoreCostData{c.records_before_checkpoint, c.tail_inputs_replayed, c.records_after_checkpoint, c.bytes_read});
}

// Shared by checkpoint_candidate and checkpoint_rebase. A refusal raises ValueError, and a failed
// bytes copy returns null with its error set.
PyObject* checkpoint_answer(base::Result<checkpoint::CheckpointCandidate, wire::KernelError> r) {
  if (!r.ok()) return raise_value_error(r.error().write_json());
  checkpoint::CheckpointCandidate& c = r.value();
  Bytes bytes = Bytes::copy_of(c.checkpoint_bytes);
  if (!bytes.ref) return nullptr;
  return make_checkpoint(CheckpointData{std::move(bytes), c.through_step_seq, std::move(c.covered_head),
                                        std::move(c.state_digest), std::move(c.ack_token)});
}

// Takes the shared borrow rather than the exclusive one that prepare, commit, abort,
// ack_checkpoint and restore take.
PyObject* checkpoint_candidate(PyObject* self, Args&) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return checkpoint_answer(outside_lock([&] { return checkpoint::checkpoint_candidate(kernel_of(self)); }));
}

PyObject* checkpoint_rebase(PyObject* self, Args& a) {
  Bytes arg;
  if (!a.get(0, arg)) return nullptr;
  std::string bytes = copy_of_bytes(arg);
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return checkpoint_answer(outside_lock([&] { return checkpoint::checkpoint_rebase(kernel_of(self), bytes); }));
}

// The only reader here that keeps the interpreter lock held for the kernel call.
PyObject* lifecycle(PyObject* self, Args&) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return str_of(kernel_of(self).lifecycle());
}

PyObject* pending_effects_json(PyObject* self, Args&) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return str_of(outside_lock([&] { return kernel_of(self).pending_effects_json(); }));
}

PyObject* projection_json(PyObject* self, Args&) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return str_of(outside_lock([&] { return kernel_of(self).projection_json(); }));
}

PyObject* terminal_json(PyObject* self, Args&) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  auto t = outside_lock([&] { return kernel_of(self).terminal_json(); });
  // Gives None when the kernel has no terminal text.
  if (!t) Py_RETURN_NONE;
  return str_of(*t);
}

// Each instantiation wraps one free function of the planned-step text. Its refusals are plain
// strings raised as ValueError. The lock is released only for inputs of at least kLongInputBytes.
template <base::Result<std::string, std::string> (*F)(std::string_view)>
PyObject* planned_step_face(PyObject* self, Args& a) {
  std::string text;
  if (!a.get(0, text)) return nullptr;
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  auto r = outside_lock(text.size() >= kLongInputBytes, [&] { return F(text); });
  if (!r.ok()) return raise_value_error(r.error());
  return str_of(r.value());
}

constexpr const char* kClass = "_CanonicalKernel";
constexpr FunctionDecl kPrepare{kClass, "prepare", signature("($self, input_json)"), "", &prepare};
constexpr FunctionDecl kCommit{kClass, "commit", signature("($self, prepare_token, appended_head)"), "", &commit};
constexpr FunctionDecl kAbort{kClass, "abort", signature("($self, prepare_token)"), "", &abort_candidate};
constexpr FunctionDecl kAck{kClass, "ack_checkpoint", signature("($self, through_step_seq, covered_head)"), "",
                            &ack_checkpoint};
constexpr FunctionDecl kRestore{kClass, "restore", signature("($self, checkpoint_bytes, record_bytes)"),
                                "Replace this native object in place from a checkpoint plus post-checkpoint records.",
                                &restore};
constexpr FunctionDecl kCandidate{kClass, "checkpoint_candidate", signature("($self)"), "", &checkpoint_candidate};
constexpr FunctionDecl kRebase{kClass, "checkpoint_rebase", signature("($self, checkpoint_bytes)"), "",
                               &checkpoint_rebase};
constexpr FunctionDecl kLifecycle{kClass, "lifecycle", signature("($self)"), "", &lifecycle};
constexpr FunctionDecl kPending{kClass, "pending_effects_json", signature("($self)"), "", &pending_effects_json};
constexpr FunctionDecl kProjection{kClass, "projection_json", signature("($self)"), "", &projection_json};
constexpr FunctionDecl kProject{kClass, "project_planned_step_json", signature("($self, planned_step_json)"), "",
                                &planned_step_face<&txn::project_planned_step_json>};
constexpr FunctionDecl kManifest{kClass, "published_effects_manifest_json", signature("($self, planned_step_json)"),
                                 "", &planned_step_face<&txn::published_effects_manifest_json>};
constexpr FunctionDecl kTerminal{kClass, "terminal_json", signature("($self)"), "", &terminal_json};

// A single static table, returned on every call. It ends with the zeroed entry that Python method
// tables need as their terminator.
PyMethodDef* kernel_methods() {
  static PyMethodDef defs[] = {
      function_def<&kPrepare>(),  function_def<&kCommit>(),     function_def<&kAbort>(),
      function_def<&kCandidate>(), function_def<&kRebase>(),    function_def<&kAck>(),      function_def<&kRestore>(),    function_def<&kLifecycle>(),  function_def<&kPending>(),
      function_def<&kProjection>(), function_def<&kProject>(),  function_def<&kManifest>(),
      function_def<&kTerminal>(), {},
  };
  return defs;
}

constexpr Signature kKernelSig = signature("()");

// Takes no arguments and does nothing, leaving the default-constructed kernel and no held step.
bool construct_kernel(Args&, CanonicalKernelData&) { return true; }

constexpr ClassDecl<CanonicalKernelData> kKernelDecl{
    kClass, &kKernelSig, &construct_kernel, "Durable canonical operation handle. It exposes no direct `step` method.",
    nullptr, nullptr, &kernel_methods};

}  // namespace

PyTypeObject* canonical_kernel_type() { return type_once(kKernelDecl); }

// PyObject_TypeCheck also accepts subclasses. Gives null with TypeError for other objects, or with
// the type's own error when the type cannot be made.
txn::CanonicalKernel* canonical_kernel_of(PyObject* o) {
  PyTypeObject* t = canonical_kernel_type();
  if (t == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, t)) {
    PyErr_SetString(PyExc_TypeError, "expected a _CanonicalKernel");
    return nullptr;
  }
  return &kernel_of(o);
}

PyObject* new_canonical_kernel(const txn::CanonicalKernel& k) {
  PyTypeObject* t = canonical_kernel_type();
  if (t == nullptr) return nullptr;
  // The new instance holds a copy of k and starts with no held step.
  return make_instance_of<CanonicalKernelData>(t, CanonicalKernelData{k, {}, {}});
}

}  // namespace kernel::py
