// SignalRouter: the host's own signal queue, answered by the same queue code that every
// operation uses. Its queue never expires entries and never escalates deadlines.
#include <optional>
#include <string>
#include <utility>

#include "py/records.hpp"
#include "signals/queue.hpp"
#include "signals/router.hpp"

namespace kernel::py {
namespace {

namespace sig = kernel::signals;

struct SignalRouterData {
  // A placeholder queue with a bound of 0. construct_router replaces it with one bounded by
  // `max_queue_size`, passing the same other two arguments.
  sig::SignalQueue queue{0, std::nullopt, false};
};

Object<SignalRouterData>* router(PyObject* self) { return as<SignalRouterData>(self); }

// Consumes `in`: its strings are moved out, so the record is not read again after this call. Each
// host string goes through a host_* converter into the core's types.
sig::RuntimeSignal core_signal(RuntimeSignalData&& in) {
  // Ids and keys are taken as given: the router validates nothing but the lifecycle.
  sig::RuntimeSignal s = sig::RuntimeSignal::with_id(std::move(in.id), sig::host_source(in.source),
                                                     sig::host_signal_type(in.signal_type),
                                                     sig::host_urgency(in.urgency), std::move(in.summary));
  s.payload = sig::host_payload(in.payload);
  s.dedupe_key = std::move(in.dedupe_key);
  s.recipient = std::move(in.recipient);
  if (in.deadline_ms) s.deadline_ms = sig::host_millis(*in.deadline_ms);
  s.coalesce_key = std::move(in.coalesce_key);
  // A count of 0 becomes 1 here, as in construct_signal; for example, a record whose count was set
  // to 0 enters the queue counting 1.
  s.coalesced_count = in.coalesced_count == 0 ? 1 : in.coalesced_count;
  s.timestamp_ms = sig::host_millis(in.timestamp_ms);
  return s;
}

// The reverse of core_signal: enum values become their names, the payload becomes text and
// millisecond values become doubles.
RuntimeSignalData host_signal(sig::RuntimeSignal&& s) {
  RuntimeSignalData r;
  r.id = std::move(s.id);
  r.source = std::string(sig::name(s.source));
  r.signal_type = std::string(sig::name(s.signal_type));
  r.urgency = std::string(sig::name(s.urgency));
  r.summary = std::move(s.summary);
  r.payload = sig::payload_text(s.payload);
  r.dedupe_key = std::move(s.dedupe_key);
  r.recipient = std::move(s.recipient);
  if (s.deadline_ms) r.deadline_ms = static_cast<double>(*s.deadline_ms);
  r.coalesce_key = std::move(s.coalesce_key);
  r.coalesced_count = s.coalesced_count == 0 ? 1 : s.coalesced_count;
  r.timestamp_ms = static_cast<double>(s.timestamp_ms);
  return r;
}

// Passes an explicit length, so the view need not end in a NUL. Returns a new reference, or
// nullptr with the Python error set.
PyObject* str_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* ingest(PyObject* self, Args& a) {
  RuntimeSignalData in;
  std::string word;
  if (!a.get(0, in) || !a.get(1, word)) return nullptr;
  // The lifecycle word is checked before the router is borrowed, so an unknown word raises
  // ValueError without touching the queue. If building the message string fails, that failure's
  // error is the one left set.
  const auto code = sig::host_lifecycle(word);
  if (!code) {
    PyRef msg = PyRef::steal(str_of(sig::invalid_lifecycle_message(word)));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    return nullptr;
  }
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  sig::RuntimeSignal s = core_signal(std::move(in));
  // Read before `s` is moved into ingest. The signal's own timestamp serves as the queue's current
  // time, so host-given timestamps drive the queue.
  const std::uint64_t now = s.timestamp_ms;
  const sig::SignalIngestOutcome out = router(self)->rec.queue.ingest(std::move(s), *code, now);
  return str_of(sig::name(out.disposition));
}

PyObject* next(PyObject* self, Args&) {
  std::optional<sig::QueuedSignal> e;
  {
    // The borrow lives only in this block, so it is released before the popped signal is turned
    // into a Python object.
    ExclusiveBorrow b(self);
    if (!b.ok()) return nullptr;
    e = router(self)->rec.queue.pop();
  }
  // An empty queue gives None.
  if (!e) Py_RETURN_NONE;
  return make_runtime_signal(host_signal(std::move(e->signal)));
}

PyObject* depth(PyObject* self, Args&) {
  // A shared borrow suffices, since depth only reads the queue.
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  return PyLong_FromSize_t(router(self)->rec.queue.depth());
}

PyObject* clear_dedup(PyObject* self, Args&) {
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  router(self)->rec.queue.clear_dedupe();
  Py_RETURN_NONE;
}

constexpr FunctionDecl kIngest{"SignalRouter", "ingest", signature("($self, signal, lifecycle)"), sig::kIngestDoc.data(),
                               &ingest};
constexpr FunctionDecl kNext{"SignalRouter", "next", signature("($self)"), sig::kNextDoc.data(), &next};
constexpr FunctionDecl kDepth{"SignalRouter", "depth", signature("($self)"), "", &depth};
constexpr FunctionDecl kClearDedup{"SignalRouter", "clear_dedup", signature("($self)"), "", &clear_dedup};

// A function-local static, built once on the first call and ended by the `{}` sentinel CPython
// needs.
PyMethodDef* router_methods() {
  static PyMethodDef defs[] = {
      function_def<&kIngest>(), function_def<&kNext>(), function_def<&kDepth>(), function_def<&kClearDedup>(), {},
  };
  return defs;
}

constexpr Signature kRouterSig = signature("(max_queue_size)");

// A failed read of `max_queue_size` returns false before the placeholder queue is replaced.
bool construct_router(Args& a, SignalRouterData& r) {
  std::uint64_t max = 0;
  if (!a.get(0, max)) return false;
  r.queue = sig::SignalQueue(max, std::nullopt, false);
  return true;
}

// No repr and no fields: a router exposes no attributes, just its four methods.
constexpr ClassDecl<SignalRouterData> kRouterDecl{"SignalRouter", &kRouterSig, &construct_router, "", nullptr,
                                                  nullptr, &router_methods};

}  // namespace

PyTypeObject* signal_router_type() { return type_once(kRouterDecl); }

}  // namespace kernel::py
