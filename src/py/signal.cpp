// RuntimeSignal: one runtime signal, with a fresh random identifier per construction.
#include "base/uuid.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

using RS = RuntimeSignalData;

// Gives the order behind construct_signal's a.get indices. The defaults for signal_type, payload
// and coalesced_count match the record's initial values, and there is no `id` parameter.
constexpr Signature kSignalSig = signature(
    "(source, urgency, summary, signal_type=\"event\", payload=\"null\", dedupe_key=None, timestamp_ms=0.0, "
    "recipient=None, deadline_ms=None, coalesce_key=None, coalesced_count=1)");

// Reads the arguments in signature order. The && chain stops at the first failing read and returns
// false, leaving the fields read so far in `r`.
bool construct_signal(Args& a, RS& r) {
  if (!(a.get(0, r.source) && a.get(1, r.urgency) && a.get(2, r.summary) && a.get(3, r.signal_type) &&
        a.get(4, r.payload) && a.get(5, r.dedupe_key) && a.get(6, r.timestamp_ms) && a.get(7, r.recipient) &&
        a.get(8, r.deadline_ms) && a.get(9, r.coalesce_key) && a.get(10, r.coalesced_count)))
    return false;
  if (r.coalesced_count == 0) r.coalesced_count = 1;  // a constructed signal counts itself
  // Each construction draws a new version-4 UUID, so two signals built from the same arguments
  // differ in `id`. make_runtime_signal skips this and keeps the record's id.
  r.id = base::random_uuid_v4();
  return true;
}

std::string repr_signal(const RS& r) {
  std::string s = "RuntimeSignal(urgency=";
  repr_str(s, r.urgency);
  s += ", summary=";
  repr_str(s, r.summary);
  return s + ")";
}

// All twelve record fields, `id` included, are exposed with field<> rather than the readonly<> the
// result classes use.
PyGetSetDef signal_fields[] = {
    field<&RS::id>("id"),
    field<&RS::source>("source"),
    field<&RS::signal_type>("signal_type"),
    field<&RS::urgency>("urgency"),
    field<&RS::summary>("summary"),
    field<&RS::payload>("payload"),
    field<&RS::dedupe_key>("dedupe_key"),
    field<&RS::recipient>("recipient"),
    field<&RS::deadline_ms>("deadline_ms"),
    field<&RS::coalesce_key>("coalesce_key"),
    field<&RS::coalesced_count>("coalesced_count"),
    field<&RS::timestamp_ms>("timestamp_ms"),
    {},
};

constexpr ClassDecl<RS> kSignalDecl{"RuntimeSignal", &kSignalSig, &construct_signal, "", &repr_signal,
                                    signal_fields};

}  // namespace

PyTypeObject* ClassOf<RuntimeSignalData>::type() { return type_once(kSignalDecl); }

PyObject* make_runtime_signal(RuntimeSignalData rec) { return make_instance(std::move(rec)); }

bool read_runtime_signal(PyObject* obj, RuntimeSignalData& out) { return Conv<RuntimeSignalData>::from_py(obj, out); }

}  // namespace kernel::py
