// ContentPartObj, ModelMessage and ToolCall: the messages of a conversation.
#include "py/records.hpp"

namespace kernel::py {
namespace {

// ---------------------------------------------------------------- ContentPartObj

using CP = ContentPartData;

constexpr Signature kPartSig = signature(
    "(type, text=None, url=None, source_kind=None, source_data=None, media_type=None, detail=None, "
    "call_id=None, output=None, is_error=None, file_id=None, provider_id=None, endpoint_id=None)");

// Only type is required; the other twelve slots are optional.
bool construct_part(Args& a, CP& r) {
  return a.get(0, r.type) && a.get(1, r.text) && a.get(2, r.url) && a.get(3, r.source_kind) &&
         a.get(4, r.source_data) && a.get(5, r.media_type) && a.get(6, r.detail) && a.get(7, r.call_id) &&
         a.get(8, r.output) && a.get(9, r.is_error) && a.get(10, r.file_id) && a.get(11, r.provider_id) &&
         a.get(12, r.endpoint_id);
}

// Shows the part's type only.
std::string repr_part(const CP& r) {
  std::string s = "ContentPart(type=";
  repr_str(s, r.type);
  return s + ")";
}

// The text optional is engaged first so a.get can write into it. type is fixed to "text", and
// every other field stays unset.
PyObject* text_part(PyObject*, Args& a) {
  CP r;
  r.text.emplace();
  if (!a.get(0, *r.text)) return nullptr;
  r.type = "text";
  return make_instance(std::move(r));
}

// Builds a URL-sourced image part: url is required and detail is optional, while type and
// source_kind are fixed to "image" and "url".
PyObject* image_url(PyObject*, Args& a) {
  CP r;
  r.url.emplace();
  if (!a.get(0, *r.url) || !a.get(1, r.detail)) return nullptr;
  r.type = "image";
  r.source_kind = "url";
  return make_instance(std::move(r));
}

constexpr FunctionDecl kTextPart{"ContentPartObj", "text_part", signature("(text)"), "", &text_part, true};
constexpr FunctionDecl kImageUrl{"ContentPartObj", "image_url", signature("(url, detail=None)"), "", &image_url, true};

// Static table of the two factory methods, ended by the empty entry.
PyMethodDef* part_methods() {
  static PyMethodDef methods[] = {function_def<&kTextPart>(), function_def<&kImageUrl>(), {}};
  return methods;
}

PyGetSetDef part_fields[] = {
    field<&CP::type>("type"),
    field<&CP::text>("text"),
    field<&CP::url>("url"),
    field<&CP::source_kind>("source_kind",
                            "Durable source discriminator for non-URL media (`base64`, `fileId`, or `object`)."),
    field<&CP::source_data>("source_data", "Durable base64 payload when `source_kind == \"base64\"`."),
    field<&CP::media_type>("media_type"),
    field<&CP::detail>("detail"),
    field<&CP::call_id>("call_id"),
    field<&CP::output>("output"),
    field<&CP::is_error>("is_error"),
    field<&CP::file_id>("file_id"),
    field<&CP::provider_id>("provider_id"),
    field<&CP::endpoint_id>("endpoint_id"),
    {},
};

constexpr ClassDecl<CP> kPartDecl{"ContentPartObj", &kPartSig, &construct_part, "", &repr_part, part_fields,
                                  &part_methods};

// ---------------------------------------------------------------- ModelMessage

using MM = ModelMessageData;

constexpr Signature kMessageSig = signature("(role, content, tool_calls=None, content_parts=None)");

bool construct_message(Args& a, MM& r) {
  // tool_calls alone is read with get_or_default rather than get, and it is exposed read-only in
  // the fields below.
  return a.get(0, r.role) && a.get(1, r.content) && a.get_or_default(2, r.tool_calls) && a.get(3, r.content_parts);
}

// The part count appears only when content_parts is set; tool calls never appear.
std::string repr_message(const MM& r) {
  std::string s = "ModelMessage(role=";
  repr_str(s, r.role);
  s += ", content=";
  repr_str(s, r.content);
  if (r.content_parts) {
    s += ", parts=";
    repr_u64(s, r.content_parts->size());
  }
  return s + ")";
}

PyGetSetDef message_fields[] = {
    field<&MM::role>("role"),
    field<&MM::content>("content"),
    field<&MM::content_parts>("content_parts"),
    readonly<&MM::tool_calls>("tool_calls"),
    {},
};

constexpr ClassDecl<MM> kMessageDecl{"ModelMessage", &kMessageSig, &construct_message, "", &repr_message,
                                     message_fields};

// ---------------------------------------------------------------- ToolCall

using TC = ToolCallData;

constexpr Signature kCallSig = signature("(id, name, arguments)");

bool construct_call(Args& a, TC& r) { return a.get(0, r.id) && a.get(1, r.name) && a.get(2, r.arguments); }

// Shows id and name; the JSON arguments are left out.
std::string repr_call(const TC& r) {
  std::string s = "ToolCall(id=";
  repr_str(s, r.id);
  s += ", name=";
  repr_str(s, r.name);
  return s + ")";
}

PyGetSetDef call_fields[] = {
    field<&TC::id>("id"),
    field<&TC::name>("name"),
    field<&TC::arguments>("arguments", "Arguments encoded as a JSON string. Python: `json.dumps(args)`."),
    {},
};

constexpr ClassDecl<TC> kCallDecl{"ToolCall", &kCallSig, &construct_call, "", &repr_call, call_fields};

}  // namespace

PyTypeObject* ClassOf<ContentPartData>::type() { return type_once(kPartDecl); }
PyTypeObject* ClassOf<ModelMessageData>::type() { return type_once(kMessageDecl); }
PyTypeObject* ClassOf<ToolCallData>::type() { return type_once(kCallDecl); }

// Lets other files build a ModelMessage instance from a record, as build_eval_messages does
// through its message helper.
PyObject* make_model_message(ModelMessageData rec) { return make_instance(std::move(rec)); }

}  // namespace kernel::py
