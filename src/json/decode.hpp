// The declarative decode framework.
//
// Every wire type is declared once and gets its decoders on the three paths:
//   - JSON text (`from_json`, `read_json`): straight from the reader, errors positioned;
//   - value tree (`from_value`): keys unique and in byte order, no positions;
//   - buffered content (`from_content`): members as written, repeated keys kept.
// and its writers (`write_json`: compact, declaration order, tag first; `to_value`: the
// value tree of the canonical form; `canonical_bytes`: the canonical encoder's bytes of
// that form, written directly with the members in byte order of their keys).
//
// Declaring a record (in the type's .cpp; the header declares `describe`):
//
//   const json::RecordMeta& describe(json::Tag<TailBounds>) {
//     static const json::RecordMeta m = json::record<TailBounds>("TailBounds", json::Unknown::Refuse, {
//         json::field<&TailBounds::soft_records, json::DecU64Codec>("soft_records"),
//         json::field<&TailBounds::note>("note").optional(),
//         json::field<&TailBounds::tags>("tags").defaulted(),
//     });
//     return m;
//   }
//
// A tagged union is a struct holding a std::variant whose alternatives are declared
// records, or empty structs for variants without fields. An undeclared empty struct
// takes a map of anything (its members dropped unread); a fieldless variant declared as
// a record with `Unknown::Refuse` refuses every key and every element:
//
//   const json::TaggedMeta& describe(json::Tag<Event>) {
//     static const json::TaggedMeta m = json::tagged<&Event::v>("Event", "kind", {"deliver", "complete"});
//     return m;
//   }
//
// A unit enumeration (values 0..N-1):
//
//   const json::UnitsMeta& describe(json::Tag<Role>) {
//     static const json::UnitsMeta m = json::units<Role>("Role", {"system", "user"});
//     return m;
//   }
//
// A member whose reader, not its decoder, refuses an unknown name is a `json::Named<E>` of a
// unit enumeration: it holds the value or the name as it stood.
//
// A `base::Shared<T>` member decodes and writes as its `T`.
//
// Types with custom rules specialise `json::Codec<T>` with
//   static Res<void> decode(Src&, T&);  static void write(const T&, Writer&);
// or pass a codec class per field: `json::field<&R::n, json::DecU64Codec>("n")`.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/shared.hpp"
#include "base/shared_string.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kernel::json {

template <class T>
struct Tag {};

enum class Path : std::uint8_t { Text, Tree, Content };

// Where one value is read from: the text reader, or a node of a tree or of content.
class Src {
 public:
  static Src text(Reader& r) { return Src(Path::Text, &r, nullptr); }
  static Src tree(const Node& n) { return Src(Path::Tree, nullptr, &n); }
  static Src content(const Node& n) { return Src(Path::Content, nullptr, &n); }
  static Src at(Path p, const Node& n) { return Src(p, nullptr, &n); }

  Path path() const { return path_; }
  bool is_text() const { return path_ == Path::Text; }
  Reader& reader() const { return *r_; }
  const Node& node() const { return *n_; }

  // Reads a scalar and says what it was. A container is reported (Seq or Map) and, on
  // the text path, not consumed.
  Res<Found> take();
  // True when the value is null (consumed on the text path).
  Res<bool> take_null();
  // The container kind ahead: Seq, Map, or another kind (text path: a scalar; not consumed).
  Found::K peek_kind();
  // Consumes the value without decoding it (text: syntax-checked, no nesting limit).
  Res<void> skip();
  // Positions an error at the reader's cursor when on the text path.
  Error locate(Error e) const {
    if (r_) r_->locate(e);
    return e;
  }

 private:
  Src(Path p, Reader* r, const Node* n) : path_(p), r_(r), n_(n) {}
  Path path_;
  Reader* r_;
  const Node* n_;
};

Found found_of(const Node& n);

// Writers: compact text in declaration order; `canonical` selects the absent-member
// rules of the canonical value form (see Field::canon_absent).
//
// With `sorted` set as well the writer produces canonical bytes directly (what
// `canonical_bytes` returns): members in byte order of their keys, integral floats as
// integers, a non-finite float as null, and the canonical encoder's bounds (nesting,
// exact-integer range) checked on the way; the first bound broken is kept in `refusal`
// and the text written is then discarded by the caller.
struct SpliceLog;

struct Writer {
  std::string& out;
  bool canonical = false;
  bool sorted = false;
  std::uint64_t depth = 1;                   // nesting level of the value being written (root = 1)
  std::optional<CanonicalRefusal> refusal{};  // sorted mode: the first bound broken
  std::string_view tag_key{}, tag_value{};   // sorted mode: a tag waiting for its place among the fields
  SpliceLog* splices = nullptr;              // when set, writers that copy kept buffers whole log them

  void refuse(CanonicalRefusal r) {
    if (!refusal) refusal = std::move(r);
  }
};

// A codec whose writer, in the canonical mode, already gives canonical bytes (a string,
// a number within the exact range, or members written through the framework) declares
// `static constexpr bool kCanonicalWrite = true;`. The output of any other codec is
// read back and rewritten by the canonical encoder in sorted mode.
template <class C>
concept CanonicalWriteCodec = requires { requires C::kCanonicalWrite; };

// Sorted mode: appends `text` (compact JSON written by a codec) as canonical bytes.
void append_canonical_text(std::string_view text, Writer& w);
// An opaque JSON value: compact in the text form, the canonical encoder in sorted mode.
void write_opaque(const Node& value, Writer& w);
// Sorted mode: the written value would stand deeper than the canonical bound.
bool too_deep(Writer& w);

// ---- declarations ----

enum class Unknown : std::uint8_t { Refuse, Skip };
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
enum class Absent : std::uint8_t { Omit, Null };

struct FieldMeta {
  std::string_view name;
  Presence presence = Presence::Required;
  Absent text_absent = Absent::Omit;   // compact writer, when the member holds no value
  Absent canon_absent = Absent::Null;  // canonical value form, when the member holds no value
  Res<void> (*decode)(Src&, void* obj) = nullptr;
  void (*write)(const void* obj, Writer&) = nullptr;
  bool (*absent)(const void* obj) = nullptr;  // an optional member without a value
  bool nullable = false;                      // the member is a std::optional
  // Both writers leave the member out while it holds its type's default (false, 0, empty,
  // a null JSON value).
  bool omit_if_default = false;
  bool (*is_default)(const void* obj) = nullptr;
  // Read only from a member of that name: the field takes no position in the array form
  // and is not named in the record's refusal texts. Such fields come after all others.
  bool by_name = false;

  FieldMeta optional() const { FieldMeta f = *this; f.presence = Presence::Optional; return f; }
  FieldMeta defaulted() const { FieldMeta f = *this; f.presence = Presence::Defaulted; return f; }
  FieldMeta null_when_absent() const { FieldMeta f = *this; f.text_absent = Absent::Null; return f; }
  FieldMeta omit_in_canonical() const { FieldMeta f = *this; f.canon_absent = Absent::Omit; return f; }
  FieldMeta omit_default() const { FieldMeta f = *this; f.omit_if_default = true; return f; }
  FieldMeta by_name_only() const { FieldMeta f = *this; f.by_name = true; return f; }
};

struct RecordMeta {
  std::string name;
  std::string expecting;    // "struct X", or the declared override
  std::string length_text;  // expecting + " with N elements"
  std::string seq_text;     // "N elements in sequence"
  Unknown unknown = Unknown::Refuse;
  std::vector<FieldMeta> fields;
  std::size_t positional = 0;  // the fields of the array form: all but the by-name ones
  std::vector<std::string_view> names;  // of the positional fields
  std::vector<std::uint8_t> sorted;  // field indexes in byte order of their names
  std::vector<std::uint8_t> missing_order;  // field indexes in the order a missing one is reported
  bool array_needs_all = false;              // the array form must hold every field, defaulted ones too

  // Reports the required field `name` missing before the others (which keep declaration
  // order).
  void report_missing_first(std::string_view name);
};

struct RecordOptions {
  std::string_view expecting;  // overrides "struct <name>"
};

RecordMeta make_record(std::string_view name, Unknown unknown, std::vector<FieldMeta> fields, RecordOptions opts);

struct VariantMeta {
  std::string_view name;
  const RecordMeta* record = nullptr;  // nullptr: a variant without fields
  Res<void> (*decode)(Src& content, void* obj) = nullptr;
  void (*write_fields)(const void* obj, Writer&) = nullptr;
};

struct TaggedMeta {
  std::string name;
  std::string tag;
  std::string expecting;  // "internally tagged enum X"
  std::string index_text; // "variant index 0 <= i < N"
  std::vector<VariantMeta> variants;
  std::vector<std::string_view> names;
  std::size_t (*index)(const void* obj) = nullptr;
};

struct UnitsMeta {
  std::string name;
  std::vector<std::string_view> names;
};

// ---- generic decode / write ----

template <class T>
struct Codec {};  // specialise for hand-written types

template <class T>
concept HasCodec = requires(Src& s, T& v, const T& cv, Writer& w) {
  { Codec<T>::decode(s, v) };
  { Codec<T>::write(cv, w) };
};
template <class T>
concept DescribedRecord = requires { { describe(Tag<T>{}) } -> std::same_as<const RecordMeta&>; };
template <class T>
concept DescribedTagged = requires { { describe(Tag<T>{}) } -> std::same_as<const TaggedMeta&>; };
template <class T>
concept DescribedUnits = requires { { describe(Tag<T>{}) } -> std::same_as<const UnitsMeta&>; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct IsVector<std::deque<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};

Res<void> decode_record(Src& s, const RecordMeta& m, void* obj);
Res<void> decode_tagged(Src& s, const TaggedMeta& m, void* obj);
Res<std::size_t> decode_units(Src& s, const UnitsMeta& m);
void write_record(const RecordMeta& m, const void* obj, Writer& w);
void write_record_fields(const RecordMeta& m, const void* obj, Writer& w, bool first);
void write_tagged(const TaggedMeta& m, const void* obj, Writer& w);

Res<void> decode_bool(Src& s, bool& v);
Res<void> decode_string(Src& s, std::string& v);
Res<std::uint64_t> decode_unsigned(Src& s, std::uint64_t max, std::string_view expected);
Res<std::int64_t> decode_signed(Src& s, std::string_view expected);
Res<void> decode_f64(Src& s, double& v);
Res<void> decode_opaque(Src& s, Json& v);
// Sequence framing; `each` decodes one element from the given source.
template <class F>
Res<void> decode_seq(Src& s, F&& each);
// Map framing: an object whose members are visited in the source's order (a value tree:
// ascending key bytes); `each` decodes one member's value. Anything else is refused with
// the wrong-kind error, expected text "a map".
template <class F>
Res<void> decode_map(Src& s, F&& each);

// An externally tagged enumeration: the variant's name as a string (no payload), or an
// object of exactly one member whose key names the variant and whose value is the
// payload. `payload` is null for the string form. Other kinds are refused with "string
// or map", other member counts with "map with a single key", an unknown name with the
// unknown-variant error listing `names`.
struct ExternalTag {
  std::size_t index = 0;
  const Node* payload = nullptr;
};
Res<ExternalTag> decode_external_tag(Src& s, std::span<const std::string_view> names);
// "invalid type: unit variant, expected {expected}": a payload variant given by name alone.
Error unit_variant_given(std::string_view expected);

template <class T>
Res<void> decode(Src& s, T& v);
template <class T>
void write(const T& v, Writer& w);

template <class T>
Res<void> decode(Src& s, T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::decode(s, v);
  } else if constexpr (DescribedRecord<T>) {
    return decode_record(s, describe(Tag<T>{}), &v);
  } else if constexpr (DescribedTagged<T>) {
    return decode_tagged(s, describe(Tag<T>{}), &v);
  } else if constexpr (DescribedUnits<T>) {
    KTRY(std::size_t i, decode_units(s, describe(Tag<T>{})));
    v = static_cast<T>(i);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(s, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(s, v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    KTRY(v, decode_unsigned(s, 0xFF, "u8"));
    return {};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    KTRY(v, decode_unsigned(s, 0xFFFF, "u16"));
    return {};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    KTRY(v, decode_unsigned(s, 0xFFFFFFFFu, "u32"));
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    KTRY(v, decode_unsigned(s, ~std::uint64_t{0}, "u64"));
    return {};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    KTRY(v, decode_signed(s, "i64"));
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_f64(s, v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return decode_opaque(s, v);
  } else if constexpr (IsOptional<T>::value) {
    KTRY(bool is_null, s.take_null());
    if (is_null) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    KTRY_VOID(decode(s, inner));
    v = std::move(inner);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    // A map keyed by strings holds its entries in byte order of the keys, whatever the
    // order of the members read.
    T out;
    KTRY_VOID(decode_map(s, [&](std::string_view key, Src& e) -> Res<void> {
      typename T::mapped_type item{};
      KTRY_VOID(decode(e, item));
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    }));
    v = std::move(out);
    return {};
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    // A set is read from an array in any order; a repeated element is held once.
    T out;
    KTRY_VOID(decode_seq(s, [&](Src& e) -> Res<void> {
      typename T::value_type item{};
      KTRY_VOID(decode(e, item));
      if constexpr (IsSet<T>::value)
        out.insert(std::move(item));
      else
        out.push_back(std::move(item));
      return {};
    }));
    v = std::move(out);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no decoder declared for this type");
  }
}

template <class C, class V>
void write_through_codec(const V& v, Writer& w) {
  if (w.sorted && !CanonicalWriteCodec<C>) {
    std::string scratch;
    Writer text{scratch, true};
    C::write(v, text);
    append_canonical_text(scratch, w);
  } else {
    C::write(v, w);
  }
}

template <class T>
void write(const T& v, Writer& w) {
  if (w.sorted && too_deep(w)) return;
  if constexpr (HasCodec<T>) {
    write_through_codec<Codec<T>>(v, w);
  } else if constexpr (DescribedRecord<T>) {
    write_record(describe(Tag<T>{}), &v, w);
  } else if constexpr (DescribedTagged<T>) {
    write_tagged(describe(Tag<T>{}), &v, w);
  } else if constexpr (DescribedUnits<T>) {
    write_json_string(describe(Tag<T>{}).names.at(static_cast<std::size_t>(v)), w.out);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_json_string(v, w.out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (w.sorted && (v < -static_cast<std::int64_t>(kMaxSafeInteger) || v > static_cast<std::int64_t>(kMaxSafeInteger))) {
      std::string digits;
      append_i64(v, digits);
      w.refuse(canonical_integer_refusal(digits));
    }
    append_i64(v, w.out);
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    if (w.sorted && static_cast<std::uint64_t>(v) > kMaxSafeInteger) {
      std::string digits;
      append_u64(v, digits);
      w.refuse(canonical_integer_refusal(digits));
    }
    append_u64(v, w.out);
  } else if constexpr (std::is_same_v<T, double>) {
    // Sorted mode: the canonical layout; a non-finite value is null in both forms.
    write_double(v, w.sorted && std::isfinite(v) ? FloatText::Canonical : FloatText::Json, w.out);
  } else if constexpr (std::is_same_v<T, Json>) {
    write_opaque(v.root(), w);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write(*v, w);
    else
      w.out += "null";
  } else if constexpr (IsStringMap<T>::value) {
    w.out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) w.out += ',';
      first = false;
      write_json_string(key, w.out);
      w.out += ':';
      write(item, w);
    }
    w.out += '}';
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    w.out += '[';
    ++w.depth;
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.out += ',';
      first = false;
      write(item, w);
    }
    --w.depth;
    w.out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no writer declared for this type");
  }
}

// A shared immutable value decodes and writes as the value it holds; it writes through the
// same writer, so its canonical bytes come straight from the held value's writer.
template <class T>
struct Codec<base::Shared<T>> {
  static constexpr bool kCanonicalWrite = true;
  static Res<void> decode(Src& s, base::Shared<T>& v) {
    T inner{};
    KTRY_VOID(json::decode(s, inner));
    v = base::Shared<T>(std::move(inner));
    return {};
  }
  static void write(const base::Shared<T>& v, Writer& w) { json::write(*v, w); }
};

// A shared immutable string decodes and writes as the string it holds: the same bytes,
// refusals and positions as a plain string member.
template <>
struct Codec<base::SharedString> {
  static constexpr bool kCanonicalWrite = true;
  static Res<void> decode(Src& s, base::SharedString& v) {
    std::string text;
    KTRY_VOID(json::decode(s, text));
    v = base::SharedString(std::move(text));
    return {};
  }
  static void write(const base::SharedString& v, Writer& w) { json::write(v.str(), w); }
};

// ---- sequences ----


template <class F>
Res<void> decode_seq(Src& s, F&& each) {
  if (s.is_text()) {
    Reader& r = s.reader();
    if (r.peek() != '[') {
      KTRY(Found f, s.take());
      return fail(s.locate(Error::invalid_type(f, "a sequence")));
    }
    KTRY_VOID(r.open());
    for (bool first = true;; first = false) {
      KTRY(bool more, r.next_element(first));
      if (!more) return {};
      Src e = Src::text(r);
      KTRY_VOID(each(e));
    }
  }
  const Node& n = s.node();
  if (n.kind != Kind::Seq) return fail(Error::invalid_type(found_of(n), "a sequence"));
  for (const Node& item : n.seq()) {
    Src e = Src::at(s.path(), item);
    KTRY_VOID(each(e));
  }
  return {};
}

template <class F>
Res<void> decode_map(Src& s, F&& each) {
  if (s.is_text()) {
    Reader& r = s.reader();
    if (r.peek() != '{') {
      KTRY(Found f, s.take());
      return fail(s.locate(Error::invalid_type(f, "a map")));
    }
    KTRY_VOID(r.open());
    for (bool first = true;; first = false) {
      std::string_view key;
      KTRY(bool more, r.next_key(first, key));
      if (!more) return {};
      KTRY_VOID(r.colon());
      Src e = Src::text(r);
      KTRY_VOID(each(key, e));
    }
  }
  const Node& n = s.node();
  if (n.kind != Kind::Map) return fail(Error::invalid_type(found_of(n), "a map"));
  for (const Member& m : n.map()) {
    Src e = Src::at(s.path(), m.value);
    KTRY_VOID(each(std::string_view(m.key), e));
  }
  return {};
}

// ---- field declarations ----

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Owner = C;
  using Value = V;
};

struct Auto {};  // the field's own decoder and writer

template <class C, class V>
Res<void> codec_decode(Src& s, V& v) {
  if constexpr (std::is_same_v<C, Auto>)
    return decode(s, v);
  else
    return C::decode(s, v);
}
template <class C, class V>
void codec_write(const V& v, Writer& w) {
  if constexpr (std::is_same_v<C, Auto>) {
    write(v, w);
  } else {
    if (w.sorted && too_deep(w)) return;
    write_through_codec<C>(v, w);
  }
}

template <auto M, class C>
Res<void> field_decode_thunk(Src& s, void* obj) {
  using Info = MemberOf<decltype(M)>;
  auto& f = static_cast<typename Info::Owner*>(obj)->*M;
  using V = typename Info::Value;
  if constexpr (IsOptional<V>::value && !std::is_same_v<C, Auto>) {
    KTRY(bool is_null, s.take_null());
    if (is_null) {
      f.reset();
      return {};
    }
    typename V::value_type inner{};
    KTRY_VOID(C::decode(s, inner));
    f = std::move(inner);
    return {};
  } else {
    return codec_decode<C>(s, f);
  }
}

template <auto M, class C>
void field_write_thunk(const void* obj, Writer& w) {
  using Info = MemberOf<decltype(M)>;
  const auto& f = static_cast<const typename Info::Owner*>(obj)->*M;
  using V = typename Info::Value;
  if constexpr (IsOptional<V>::value && !std::is_same_v<C, Auto>) {
    if (f)
      codec_write<C>(*f, w);
    else
      w.out += "null";
  } else {
    codec_write<C>(f, w);
  }
}

template <auto M>
bool field_absent_thunk(const void* obj) {
  using Info = MemberOf<decltype(M)>;
  const auto& f = static_cast<const typename Info::Owner*>(obj)->*M;
  if constexpr (IsOptional<typename Info::Value>::value)
    return !f.has_value();
  else
    return false;
}

template <auto M>
bool field_default_thunk(const void* obj) {
  using Info = MemberOf<decltype(M)>;
  const auto& f = static_cast<const typename Info::Owner*>(obj)->*M;
  using V = typename Info::Value;
  if constexpr (requires { f.empty(); })
    return f.empty();
  else if constexpr (requires { f.is_null(); })
    return f.is_null();
  else if constexpr (IsOptional<V>::value)
    return !f.has_value();
  else if constexpr (std::is_arithmetic_v<V>)
    return f == V{};
  else if constexpr (requires { f.root().is_null(); })  // an opaque JSON value: null
    return f.root().is_null();
  else
    return false;
}

template <auto M, class C = Auto>
FieldMeta field(std::string_view name) {
  FieldMeta f;
  f.name = name;
  f.decode = &field_decode_thunk<M, C>;
  f.write = &field_write_thunk<M, C>;
  f.absent = &field_absent_thunk<M>;
  f.is_default = &field_default_thunk<M>;
  f.nullable = IsOptional<typename MemberOf<decltype(M)>::Value>::value;
  return f;
}

template <class T>
RecordMeta record(std::string_view name, Unknown unknown, std::vector<FieldMeta> fields, RecordOptions opts = {}) {
  for (const FieldMeta& f : fields)
    KERNEL_ASSERT(f.presence != Presence::Optional || f.nullable, "an optional field must be a std::optional member");
  return make_record(name, unknown, std::move(fields), opts);
}

// ---- tagged unions ----

template <class T>
constexpr bool kDescribedRecord = DescribedRecord<T>;

template <auto V, std::size_t I>
Res<void> variant_decode_thunk(Src& content, void* obj) {
  using Info = MemberOf<decltype(V)>;
  auto& var = static_cast<typename Info::Owner*>(obj)->*V;
  using Alt = std::variant_alternative_t<I, typename Info::Value>;
  Alt alt{};
  if constexpr (DescribedRecord<Alt>) KTRY_VOID(decode_record(content, describe(Tag<Alt>{}), &alt));
  var.template emplace<I>(std::move(alt));
  return {};
}

template <auto V, std::size_t I>
void variant_write_thunk(const void* obj, Writer& w) {
  using Info = MemberOf<decltype(V)>;
  const auto& var = static_cast<const typename Info::Owner*>(obj)->*V;
  using Alt = std::variant_alternative_t<I, typename Info::Value>;
  if constexpr (DescribedRecord<Alt>) write_record_fields(describe(Tag<Alt>{}), &std::get<I>(var), w, false);
}

template <auto V>
std::size_t variant_index_thunk(const void* obj) {
  using Info = MemberOf<decltype(V)>;
  return (static_cast<const typename Info::Owner*>(obj)->*V).index();
}

TaggedMeta make_tagged(std::string_view name, std::string_view tag, std::vector<VariantMeta> variants);

template <auto V, std::size_t... I>
std::vector<VariantMeta> variant_metas(const std::string_view* n, std::index_sequence<I...>) {
  using Var = typename MemberOf<decltype(V)>::Value;
  std::vector<VariantMeta> out;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Alt = std::variant_alternative_t<K, Var>;
    VariantMeta vm;
    vm.name = n[K];
    if constexpr (DescribedRecord<Alt>)
      vm.record = &describe(Tag<Alt>{});
    else  // a record whose describe() is not found by lookup would silently lose its fields
      static_assert(std::is_empty_v<Alt>, "a variant with fields needs a describe() beside its record");
    vm.decode = &variant_decode_thunk<V, K>;
    vm.write_fields = &variant_write_thunk<V, K>;
    out.push_back(vm);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return out;
}

// The names may be a list kept elsewhere, for two records that hold the same kinds.
template <auto V>
TaggedMeta tagged(std::string_view name, std::string_view tag, std::span<const std::string_view> names) {
  using Var = typename MemberOf<decltype(V)>::Value;
  constexpr std::size_t N = std::variant_size_v<Var>;
  KERNEL_ASSERT(names.size() == N, "one name per variant");
  TaggedMeta m = make_tagged(name, tag, variant_metas<V>(names.data(), std::make_index_sequence<N>{}));
  m.index = &variant_index_thunk<V>;
  return m;
}

template <auto V>
TaggedMeta tagged(std::string_view name, std::string_view tag, std::initializer_list<std::string_view> names) {
  return tagged<V>(name, tag, std::span<const std::string_view>(names.begin(), names.size()));
}

template <class E>
UnitsMeta units(std::string_view name, std::initializer_list<std::string_view> names) {
  UnitsMeta m;
  m.name = std::string(name);
  m.names.assign(names.begin(), names.end());
  return m;
}

// A unit enumeration's variant by its exact name, or none.
template <class E>
std::optional<E> find_unit(std::string_view name) {
  const UnitsMeta& m = describe(Tag<E>{});
  for (std::size_t i = 0; i < m.names.size(); ++i)
    if (m.names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// A unit enumeration's variant by its exact name, or the unknown-variant refusal.
template <class E>
Res<E> unit_from_str(std::string_view name) {
  if (auto v = find_unit<E>(name)) return *v;
  return fail(Error::unknown_variant(name, describe(Tag<E>{}).names));
}

// The declared name of a unit enumeration's value.
template <class E>
std::string_view unit_name(E v) {
  return describe(Tag<E>{}).names.at(static_cast<std::size_t>(v));
}

// The declared name of the variant a tagged record holds: the value its tag member is
// written with.
template <DescribedTagged T>
std::string_view tag_name(const T& v) {
  const TaggedMeta& m = describe(Tag<T>{});
  return m.names.at(m.index(&v));
}

// A unit enumeration's value as stored data names it, for data whose reader, not its
// decoder, judges a name: a declared name holds its value, any other string is kept as it
// stood, so the reader refuses it in its own words and the member writes back the bytes it
// was read from. Decoding refuses what is not a string as a string member does. The
// default holds the empty name, which no enumeration declares.
template <class E>
class Named {
 public:
  Named() = default;
  Named(E v) : v_(v) {}  // a value always has its declared name

  static Named from_name(std::string_view name) {
    if (auto v = find_unit<E>(name)) return Named(*v);
    Named n;
    n.v_ = std::string(name);
    return n;
  }

  // The value, or none for a name the enumeration does not declare.
  std::optional<E> known() const {
    if (const E* v = std::get_if<E>(&v_)) return *v;
    return std::nullopt;
  }
  std::string_view name() const {
    if (const E* v = std::get_if<E>(&v_)) return unit_name(*v);
    return std::get<std::string>(v_);
  }

  bool operator==(const Named&) const = default;

 private:
  std::variant<std::string, E> v_;
};

template <class E>
struct Codec<Named<E>> {
  static constexpr bool kCanonicalWrite = true;
  static Res<void> decode(Src& s, Named<E>& v) {
    std::string text;
    KTRY_VOID(decode_string(s, text));
    v = Named<E>::from_name(text);
    return {};
  }
  static void write(const Named<E>& v, Writer& w) { write_json_string(v.name(), w.out); }
};

// ---- entry points ----

// Reads one value from the reader's position; the caller decides what may follow.
template <class T>
Res<T> read_json(Reader& r) {
  T v{};
  Src s = Src::text(r);
  auto res = decode(s, v);
  if (!res.ok()) return fail(s.locate(std::move(res).error()));
  return v;
}

// Reads a whole text as one T; nothing but whitespace may follow.
template <class T>
Res<T> from_json(std::string_view text) {
  alignas(16) char initial[2048];
  Arena arena(initial, sizeof initial);
  Reader r(text, arena);
  KTRY(T v, read_json<T>(r));
  KTRY_VOID(r.finish());
  return v;
}

template <class T>
Res<T> from_node(Path path, const Node& n) {
  T v{};
  Src s = Src::at(path, n);
  KTRY_VOID(decode(s, v));
  return v;
}

template <class T>
Res<T> from_value(const Node& n) {
  return from_node<T>(Path::Tree, n);
}

template <class T>
Res<T> from_content(const Node& n) {
  return from_node<T>(Path::Content, n);
}

// Compact JSON text: declaration order, tag first, absent optionals per field rule.
template <class T>
std::string write_json(const T& v) {
  std::string out;
  Writer w{out, false};
  write(v, w);
  return out;
}

// The value tree of a typed value (absent members per the canonical rule of each field).
template <class T>
Json to_value(const T& v) {
  std::string out;
  Writer w{out, true};
  write(v, w);
  auto r = parse_json(out);
  KERNEL_ASSERT(r.ok(), "a written value reads back");
  return std::move(r).value();
}

// Canonical JSON bytes of a typed value, written directly (keys in byte order), or the
// canonical encoder's refusal.
template <class T>
base::Result<std::string, CanonicalRefusal> canonical_bytes(const T& v) {
  std::string out;
  Writer w{out, true};
  w.sorted = true;
  write(v, w);
  if (w.refusal) return base::err(std::move(*w.refusal));
  return out;
}

}  // namespace kernel::json
