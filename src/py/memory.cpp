// SessionData, MemoryScope, MemoryProvenance and MemoryRecord: the host's memory data.
#include "py/records.hpp"

namespace kernel::py {
namespace {

// ---------------------------------------------------------------- SessionData

using SD = SessionDataData;

constexpr Signature kSessionSig =
    signature("(session_id, agent_id, messages, metadata=..., created_at_ms=0.0, updated_at_ms=0.0)");

// Arguments are read in signature order, and && stops at the first that fails; the timestamps are
// milliseconds held as floats, as the signature's defaults show.
bool construct_session(Args& a, SD& r) {
  return a.get(0, r.session_id) && a.get(1, r.agent_id) && a.get(2, r.messages) && a.get(3, r.metadata) &&
         a.get(4, r.created_at_ms) && a.get(5, r.updated_at_ms);
}

// Shows only the two identifiers; messages and metadata are left out.
std::string repr_session(const SD& r) {
  std::string s = "SessionData(session_id=";
  repr_str(s, r.session_id);
  s += ", agent_id=";
  repr_str(s, r.agent_id);
  return s + ")";
}

// Each entry binds one member by pointer to an attribute name. The order here does not need to
// match the constructor's.
PyGetSetDef session_fields[] = {
    field<&SD::session_id>("session_id"),
    field<&SD::agent_id>("agent_id"),
    field<&SD::messages>("messages"),
    field<&SD::metadata>("metadata", "JSON-encoded metadata blob."),
    field<&SD::created_at_ms>("created_at_ms"),
    field<&SD::updated_at_ms>("updated_at_ms"),
    {},
};

constexpr ClassDecl<SD> kSessionDecl{"SessionData", &kSessionSig, &construct_session,
                                     "A completed session transcript for durable-memory extraction.",
                                     &repr_session, session_fields};

// ---------------------------------------------------------------- MemoryScope

using MS = MemoryScopeData;

constexpr Signature kScopeSig = signature("(tenant_id, namespace)");

// The member is namespace_ because namespace is a C++ keyword; Python still sees namespace, both
// as the second argument and as the attribute.
bool construct_scope(Args& a, MS& r) { return a.get(0, r.tenant_id) && a.get(1, r.namespace_); }

PyGetSetDef scope_fields[] = {
    field<&MS::tenant_id>("tenant_id"),
    field<&MS::namespace_>("namespace"),
    {},
};

constexpr ClassDecl<MS> kScopeDecl{"MemoryScope", &kScopeSig, &construct_scope, "", nullptr, scope_fields};

// ---------------------------------------------------------------- MemoryProvenance

using MP = MemoryProvenanceData;

constexpr Signature kProvenanceSig = signature("(author, trust, session_id=None, evidence_refs=...)");

// author and trust are required; session_id and evidence_refs fall back to their signature
// defaults when omitted.
bool construct_provenance(Args& a, MP& r) {
  return a.get(0, r.author) && a.get(1, r.trust) && a.get(2, r.session_id) && a.get(3, r.evidence_refs);
}

PyGetSetDef provenance_fields[] = {
    field<&MP::session_id>("session_id"),
    field<&MP::author>("author"),
    field<&MP::trust>("trust"),
    field<&MP::evidence_refs>("evidence_refs"),
    {},
};

constexpr ClassDecl<MP> kProvenanceDecl{"MemoryProvenance", &kProvenanceSig, &construct_provenance, "", nullptr,
                                        provenance_fields};

// ---------------------------------------------------------------- MemoryRecord

using MR = MemoryRecordData;

constexpr Signature kRecordSig = signature(
    "(record_id, scope, name, kind, content, description, provenance, created_at, updated_at, confidence, "
    "last_recalled_at=None, recall_count=0, links=..., pinned=False, ttl_days=None)");

// Fifteen positional slots, 0 to 14, read in signature order. confidence is slot 9, although its
// attribute is listed after recall_count below, and the last five slots are optional.
bool construct_record(Args& a, MR& r) {
  return a.get(0, r.record_id) && a.get(1, r.scope) && a.get(2, r.name) && a.get(3, r.kind) &&
         a.get(4, r.content) && a.get(5, r.description) && a.get(6, r.provenance) && a.get(7, r.created_at) &&
         a.get(8, r.updated_at) && a.get(9, r.confidence) && a.get(10, r.last_recalled_at) &&
         a.get(11, r.recall_count) && a.get(12, r.links) && a.get(13, r.pinned) && a.get(14, r.ttl_days);
}

// Identifies a record by id, name and kind; content and every other field are left out.
std::string repr_record(const MR& r) {
  std::string s = "MemoryRecord(record_id=";
  repr_str(s, r.record_id);
  s += ", name=";
  repr_str(s, r.name);
  s += ", kind=";
  repr_str(s, r.kind);
  return s + ")";
}

PyGetSetDef record_fields[] = {
    field<&MR::record_id>("record_id"),
    field<&MR::scope>("scope"),
    field<&MR::name>("name"),
    field<&MR::kind>("kind"),
    field<&MR::content>("content"),
    field<&MR::description>("description"),
    field<&MR::provenance>("provenance"),
    field<&MR::created_at>("created_at"),
    field<&MR::updated_at>("updated_at"),
    field<&MR::last_recalled_at>("last_recalled_at"),
    field<&MR::recall_count>("recall_count"),
    field<&MR::confidence>("confidence"),
    field<&MR::links>("links"),
    field<&MR::pinned>("pinned"),
    field<&MR::ttl_days>("ttl_days"),
    {},
};

constexpr ClassDecl<MR> kRecordDecl{"MemoryRecord", &kRecordSig, &construct_record, "", &repr_record,
                                    record_fields};

}  // namespace

// Each ClassOf specialisation returns the type that type_once builds from its declaration;
// add_classes in module.cpp calls these.
PyTypeObject* ClassOf<SessionDataData>::type() { return type_once(kSessionDecl); }
PyTypeObject* ClassOf<MemoryScopeData>::type() { return type_once(kScopeDecl); }
PyTypeObject* ClassOf<MemoryProvenanceData>::type() { return type_once(kProvenanceDecl); }
PyTypeObject* ClassOf<MemoryRecordData>::type() { return type_once(kRecordDecl); }

}  // namespace kernel::py
