/*
 * Decodes records, internally tagged unions, unit and externally tagged enumerations, and scalars
 * from a Src, and writes records and tagged unions back. A Src either streams from a Reader over
 * text or points at an already-parsed Node. Each decode_* entry point dispatches on is_text: the
 * text path consumes tokens as it goes and attaches positions with s.locate, and the node path
 * reports errors without positions. On text, a tagged union buffers the members around its tag
 * into Nodes and then decodes the chosen variant through the node path. In sorted (canonical)
 * mode, write_tagged passes its tag through the Writer's tag_key and tag_value so that
 * write_sorted_fields puts it in key order among the variant's fields.
 */
#include "json/decode.hpp"

#include <algorithm>
#include <cmath>

namespace kernel::json {

// ---- Src ----

Found found_of(const Node& n) {
  // Summarises a node for type checks and error messages. Seq and Map carry only their kind, not
  // their contents.
  switch (n.kind) {
    case Kind::Null: return Found::null();
    case Kind::Bool: return Found::boolean(n.b);
    case Kind::Uint: return Found::uint(n.u);
    case Kind::Int: return Found::sint(n.i);
    case Kind::Float: return Found::real(n.f);
    case Kind::Str: return Found::str(n.str());
    case Kind::Seq: return Found::seq();
    case Kind::Map: return Found::map();
  }
  // Reached only for a kind value outside the enumeration.
  return Found::null();
}

// On text this reads one scalar through the reader, so the reader moves past it. On a node it only
// describes the node.
Res<Found> Src::take() {
  if (r_) return r_->scalar();
  return found_of(*n_);
}

// On text the literal is consumed only when the next character is 'n'. Otherwise nothing is
// consumed and false is returned, so the caller can then decode the value itself.
Res<bool> Src::take_null() {
  if (r_) {
    if (r_->peek() != 'n') return false;
    KTRY_VOID(r_->null_literal());
    return true;
  }
  return n_->kind == Kind::Null;
}

// Only containers are told apart. Every scalar, null included, reports Null, and a malformed
// scalar is left for the later read to report.
Found::K Src::peek_kind() {
  if (r_) {
    char c = r_->peek();
    if (c == '[') return Found::K::Seq;
    if (c == '{') return Found::K::Map;
    return Found::K::Null;  // some scalar (or an error the scalar read will report)
  }
  if (n_->kind == Kind::Seq) return Found::K::Seq;
  if (n_->kind == Kind::Map) return Found::K::Map;
  return Found::K::Null;
}

// A node is already parsed, so there is nothing to consume.
Res<void> Src::skip() {
  if (r_) return r_->skip_value();
  return {};
}

// ---- declarations ----

RecordMeta make_record(std::string_view name, Unknown unknown, std::vector<FieldMeta> fields, RecordOptions opts) {
  // At most 128 fields: Seen tracks presence in two 64-bit words, and sorted and missing_order
  // hold indices in uint8_t.
  KERNEL_ASSERT(fields.size() <= 128, "a record has at most 128 fields");
  RecordMeta m;
  m.name = std::string(name);
  // Without an override the expectation reads "struct <name>", as in "expected struct
  // StartOperation".
  m.expecting = opts.expecting.empty() ? "struct " + m.name : std::string(opts.expecting);
  std::size_t n = 0;
  while (n < fields.size() && !fields[n].by_name) ++n;
  for (std::size_t i = n; i < fields.size(); ++i)
    KERNEL_ASSERT(fields[i].by_name, "by-name fields come after every positional field");
  m.positional = n;
  m.length_text = m.expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  m.seq_text = std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
  m.unknown = unknown;
  m.fields = std::move(fields);
  // Only positional field names go into unknown-field messages, such as "expected `task` or
  // `run_spec`".
  for (std::size_t i = 0; i < n; ++i) m.names.push_back(m.fields[i].name);
  // Field indices ordered by the bytes of the field names, for the sorted writer.
  for (std::size_t i = 0; i < m.fields.size(); ++i) m.sorted.push_back(static_cast<std::uint8_t>(i));
  std::sort(m.sorted.begin(), m.sorted.end(),
            [&](std::uint8_t a, std::uint8_t b) { return m.fields[a].name < m.fields[b].name; });
  // The missing-field report starts in declaration order.
  for (std::size_t i = 0; i < m.fields.size(); ++i) m.missing_order.push_back(static_cast<std::uint8_t>(i));
  return m;
}

// Moves the named field's index to the front and keeps the others in their relative order. If no
// field has that name, the order does not change.
void RecordMeta::report_missing_first(std::string_view name) {
  std::stable_partition(missing_order.begin(), missing_order.end(),
                        [&](std::uint8_t i) { return fields[i].name == name; });
}

TaggedMeta make_tagged(std::string_view name, std::string_view tag, std::vector<VariantMeta> variants) {
  TaggedMeta m;
  m.name = std::string(name);
  m.tag = std::string(tag);
  m.expecting = "internally tagged enum " + m.name;
  m.index_text = "variant index 0 <= i < " + std::to_string(variants.size());
  m.variants = std::move(variants);
  for (const VariantMeta& v : m.variants) m.names.push_back(v.name);
  return m;
}

// ---- records ----

namespace {

// A 128-bit presence set: i >> 6 picks the word and i & 63 picks the bit.
struct Seen {
  std::uint64_t bits[2] = {0, 0};
  bool test(std::size_t i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
  void set(std::size_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }
};

// Field lookup: lengths first, then bytes.
int find_field(const RecordMeta& m, std::string_view key) {
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    const std::string_view& n = m.fields[i].name;
    if (n.size() == key.size() && (n.empty() || n[0] == key[0]) && n == key) return static_cast<int>(i);
  }
  return -1;
}

// After the last member: the first missing required field in the record's reporting
// order (declaration order unless one field is named to come first).
Res<void> check_missing(const RecordMeta& m, const Seen& seen) {
  // Only Required fields are reported. Fields with any other presence may be absent.
  for (std::uint8_t i : m.missing_order)
    if (!seen.test(i) && m.fields[i].presence == Presence::Required) return fail(Error::missing_field(m.fields[i].name));
  return {};
}

// An array ended before field i: fine when every remaining field is defaulted; otherwise
// the position of the first field that is not.
Res<void> check_short(const RecordMeta& m, std::size_t i) {
  // A record that needs all elements refuses any shortfall at the index where the array stopped.
  if (m.array_needs_all && i < m.positional) return fail(Error::invalid_length(i, m.length_text));
  // Otherwise the error names the first remaining field that has no default. For a message given
  // as ["user"], content at position 1 is not defaulted, which yields "invalid length 1, expected
  // struct LogicalMessage with 6 elements".
  for (std::size_t j = i; j < m.positional; ++j)
    if (m.fields[j].presence != Presence::Defaulted) return fail(Error::invalid_length(j, m.length_text));
  return {};
}

Res<void> record_text(Src& s, const RecordMeta& m, void* obj) {
  Reader& r = s.reader();
  char c = r.peek();
  if (c == '{') {
    KTRY_VOID(r.open());
    Seen seen;
    for (bool first = true;; first = false) {
      std::string_view key;
      KTRY(bool more, r.next_key(first, key));
      if (!more) break;
      int i = find_field(m, key);
      if (i < 0) {
        // An unknown key is refused before its colon or value is read. When unknown keys are
        // allowed, the value is skipped unread.
        if (m.unknown == Unknown::Refuse) return fail(s.locate(Error::unknown_field(key, m.names)));
        KTRY_VOID(r.colon());
        KTRY_VOID(r.skip_value());
        continue;
      }
      // A repeated key is refused before its value is decoded, so a second value never overwrites
      // the first.
      if (seen.test(static_cast<std::size_t>(i))) return fail(s.locate(Error::duplicate_field(key)));
      KTRY_VOID(r.colon());
      // The field decoder reads its value through a sub-source over the same reader, leaving the
      // reader just after that value.
      Src v = Src::text(r);
      auto res = m.fields[static_cast<std::size_t>(i)].decode(v, obj);
      if (!res.ok()) return fail(s.locate(std::move(res).error()));
      // The field is marked seen only after it decodes, and any error has already returned.
      seen.set(static_cast<std::size_t>(i));
    }
    auto res = check_missing(m, seen);
    if (!res.ok()) return fail(s.locate(std::move(res).error()));
    return {};
  }
  if (c == '[') {
    KTRY_VOID(r.open());
    // Reads at most positional elements. Elements beyond that are left for the end-of-array check.
    for (std::size_t i = 0; i < m.positional; ++i) {
      KTRY(bool more, r.next_element(i == 0));
      if (!more) {
        auto res = check_short(m, i);
        if (!res.ok()) return fail(s.locate(std::move(res).error()));
        return {};
      }
      Src v = Src::text(r);
      auto res = m.fields[i].decode(v, obj);
      if (!res.ok()) return fail(s.locate(std::move(res).error()));
    }
    // With no positional fields, a single element decides the result: an empty array is accepted
    // and any element is refused as trailing characters.
    if (m.positional == 0) {
      KTRY(bool more, r.next_element(true));
      if (more) return fail(Error::syntax(Syntax::TrailingCharacters, r.pos_at(r.offset() + 1)));
      return {};
    }
    return r.end_record_array();
  }
  // The value is neither object nor array, so the scalar is read only to name it, as in "invalid
  // type: integer `7`, expected struct StartOperation".
  KTRY(Found f, s.take());
  return fail(s.locate(Error::invalid_type(f, m.expecting)));
}

Res<void> record_node(Src& s, const RecordMeta& m, void* obj) {
  const Node& n = s.node();
  if (n.kind == Kind::Map) {
    Seen seen;
    for (const Member& mem : n.map()) {
      int i = find_field(m, mem.key);
      if (i < 0) {
        if (m.unknown == Unknown::Refuse) return fail(Error::unknown_field(mem.key, m.names));
        continue;
      }
      if (seen.test(static_cast<std::size_t>(i))) return fail(Error::duplicate_field(mem.key));
      // Child sources keep the parent's path, so path-dependent rules such as index tags still
      // apply below.
      Src v = Src::at(s.path(), mem.value);
      KTRY_VOID(m.fields[static_cast<std::size_t>(i)].decode(v, obj));
      seen.set(static_cast<std::size_t>(i));
    }
    return check_missing(m, seen);
  }
  if (n.kind == Kind::Seq) {
    // The leading elements are decoded before the length is checked, so an error inside an element
    // is reported ahead of a length error.
    std::size_t count = std::min(n.len, m.positional);
    for (std::size_t i = 0; i < count; ++i) {
      Src v = Src::at(s.path(), n.items[i]);
      KTRY_VOID(m.fields[i].decode(v, obj));
    }
    if (n.len < m.positional) return check_short(m, n.len);
    if (n.len > m.positional) {
      // The tree path uses a fixed "fewer elements in array" text. Other paths give the expected
      // count from seq_text.
      if (s.path() == Path::Tree) return fail(Error::invalid_length(n.len, "fewer elements in array"));
      return fail(Error::invalid_length(n.len, m.seq_text));
    }
    return {};
  }
  return fail(Error::invalid_type(found_of(n), m.expecting));
}

}  // namespace

Res<void> decode_record(Src& s, const RecordMeta& m, void* obj) {
  if (s.is_text()) return record_text(s, m, obj);
  return record_node(s, m, obj);
}

// ---- tagged unions ----

namespace {

// Returns names.size() when the key is not found. Callers test for that value.
std::size_t find_name(const std::vector<std::string_view>& names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == key.size() && (key.empty() || names[i][0] == key[0]) && names[i] == key) return i;
  return names.size();
}

// The members beside a tag: eight in place, more on the heap.
class Rest {
 public:
  void push(const Member& m) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = m;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(m);
    ++n_;
  }
  std::span<const Member> view() const { return heap_.empty() ? std::span<const Member>(inline_, n_) : std::span<const Member>(heap_); }

 private:
  static constexpr std::size_t kInline = 8;
  Member inline_[kInline];
  std::vector<Member> heap_;
  std::size_t n_ = 0;
};

// The tag's value: a variant name; on buffered content also a variant index.
Res<std::size_t> tag_variant(const TaggedMeta& m, const Found& f, Path path) {
  if (f.k == Found::K::Str) {
    std::size_t i = find_name(m.names, f.s);
    if (i == m.names.size()) return fail(Error::unknown_variant(f.s, m.names));
    return i;
  }
  if (path == Path::Content && f.k == Found::K::Uint) {
    if (f.u >= m.variants.size()) return fail(Error::invalid_value(f, m.index_text));
    return static_cast<std::size_t>(f.u);
  }
  return fail(Error::invalid_type(f, "variant identifier"));
}

// Decodes the chosen variant from its buffered fields (a map or a sequence).
Res<void> decode_variant(const TaggedMeta& m, std::size_t i, const Node& content, void* obj) {
  const VariantMeta& v = m.variants[i];
  if (v.record == nullptr) {
    // A variant without a declared record takes a map of anything (dropped unread), or an
    // empty sequence. A fieldless variant declared as a record follows that record's
    // rules instead: a refusing one refuses every key and every element.
    if (content.kind == Kind::Seq && content.len != 0) return fail(Error::invalid_length(content.len, "0 elements in sequence"));
    // The variant decoder always receives an empty map here, whatever the content held.
    Node empty = Node::map({}, true);
    Src e = Src::content(empty);
    return v.decode(e, obj);
  }
  Src c = Src::content(content);
  return v.decode(c, obj);
}

// Members are buffered into Nodes because the tag may come after the fields it governs. Only after
// the closing brace is the variant known and decoded from the buffer.
Res<void> tagged_text(Src& s, const TaggedMeta& m, void* obj) {
  Reader& r = s.reader();
  char c = r.peek();
  if (c == '{') {
    KTRY_VOID(r.open());
    Rest rest;
    std::size_t variant = m.variants.size();
    for (bool first = true;; first = false) {
      std::string_view key;
      KTRY(bool more, r.next_key(first, key));
      if (!more) break;
      if (key == m.tag) {
        // variant already holds an index, so this is a second tag key.
        if (variant != m.variants.size()) return fail(s.locate(Error::duplicate_field(m.tag)));
        KTRY_VOID(r.colon());
        // The tag's value is read as a scalar. A container there is reported by that read or by
        // tag_variant.
        KTRY(Found f, r.scalar());
        auto v = tag_variant(m, f, Path::Text);
        if (!v.ok()) return fail(s.locate(std::move(v).error()));
        variant = *v;
        continue;
      }
      KTRY_VOID(r.colon());
      // Non-tag values are parsed in full as content nodes. Their keys are views into the reader's
      // text.
      KTRY(Node value, r.read(Form::Content));
      rest.push(Member{key, value});
    }
    // Every member was read and none was the tag, as with an empty object.
    if (variant == m.variants.size()) return fail(s.locate(Error::missing_field(m.tag)));
    // Members are kept in input order and marked unsorted.
    Node content = Node::map(rest.view(), false);
    auto res = decode_variant(m, variant, content, obj);
    if (!res.ok()) return fail(s.locate(std::move(res).error()));
    return {};
  }
  if (c == '[') {
    KTRY_VOID(r.open());
    KTRY(bool more, r.next_element(true));
    // An empty array has no tag element.
    if (!more) return fail(s.locate(Error::missing_field(m.tag)));
    KTRY(Found f, r.scalar());
    auto v = tag_variant(m, f, Path::Text);
    if (!v.ok()) return fail(s.locate(std::move(v).error()));
    std::vector<Node> rest;
    for (;;) {
      KTRY(bool next, r.next_element(false));
      if (!next) break;
      KTRY(Node value, r.read(Form::Content));
      rest.push_back(value);
    }
    // The buffered elements are copied into the reader's arena, and the content sequence points at
    // that copy.
    Node* items = r.arena().alloc_array<Node>(rest.size());
    for (std::size_t k = 0; k < rest.size(); ++k) new (&items[k]) Node(rest[k]);
    // The elements after the tag become the variant's content. ["agent",{"goal":"g"}] yields one
    // element read as the first positional field, and ["agent"] yields none, which the record
    // reports as length 0.
    Node content = Node::seq({items, rest.size()});
    auto res = decode_variant(m, *v, content, obj);
    if (!res.ok()) return fail(s.locate(std::move(res).error()));
    return {};
  }
  KTRY(Found f, s.take());
  return fail(s.locate(Error::invalid_type(f, m.expecting)));
}

Res<void> tagged_node(Src& s, const TaggedMeta& m, void* obj) {
  const Node& n = s.node();
  if (n.kind == Kind::Map) {
    std::size_t variant = m.variants.size();
    std::size_t at = 0;
    for (std::size_t i = 0; i < n.len; ++i) {
      const Member& mem = n.members[i];
      if (mem.key == m.tag) {
        if (variant != m.variants.size()) return fail(Error::duplicate_field(m.tag));
        // Scans every member so that a second tag anywhere is refused, and remembers where the tag
        // stood.
        KTRY(variant, tag_variant(m, found_of(mem.value), s.path()));
        at = i;
      }
    }
    if (variant == m.variants.size()) return fail(Error::missing_field(m.tag));
    // The members beside the tag: a slice when the tag comes first or last.
    if (at == 0 || at + 1 == n.len) {
      Node content = Node::map({n.members + (at == 0 ? 1 : 0), n.len - 1}, n.sorted);
      return decode_variant(m, variant, content, obj);
    }
    Rest rest;
    for (std::size_t i = 0; i < n.len; ++i)
      if (i != at) rest.push(n.members[i]);
    // Removing one member keeps the order of the others, so the source's sorted flag still holds.
    Node content = Node::map(rest.view(), n.sorted);
    return decode_variant(m, variant, content, obj);
  }
  if (n.kind == Kind::Seq) {
    if (n.len == 0) return fail(Error::missing_field(m.tag));
    KTRY(std::size_t variant, tag_variant(m, found_of(n.items[0]), s.path()));
    Node content = Node::seq({n.items + 1, n.len - 1});
    return decode_variant(m, variant, content, obj);
  }
  return fail(Error::invalid_type(found_of(n), m.expecting));
}

}  // namespace

Res<void> decode_tagged(Src& s, const TaggedMeta& m, void* obj) {
  if (s.is_text()) return tagged_text(s, m, obj);
  return tagged_node(s, m, obj);
}

// ---- unit enumerations ----

Res<std::size_t> decode_units(Src& s, const UnitsMeta& m) {
  auto lookup = [&](std::string_view name) -> Res<std::size_t> {
    std::size_t i = find_name(m.names, name);
    if (i == m.names.size()) return fail(Error::unknown_variant(name, m.names));
    return i;
  };
  if (s.is_text()) {
    Reader& r = s.reader();
    char c = r.peek();
    // The plain form: a string naming the variant.
    if (c == '"') {
      KTRY(std::string_view name, r.string());
      auto i = lookup(name);
      if (!i.ok()) return fail(s.locate(std::move(i).error()));
      return *i;
    }
    // The map form {"name":null}. The key is looked up before the colon is read, so an unknown
    // name is refused first.
    if (c == '{') {
      KTRY_VOID(r.open());
      std::string_view key;
      KTRY(bool more, r.next_key(true, key));
      if (!more) return fail(Error::syntax(Syntax::ExpectedValue, r.pos()));
      auto i = lookup(key);
      if (!i.ok()) return fail(s.locate(std::move(i).error()));
      KTRY_VOID(r.colon());
      KTRY(Found f, r.scalar());
      // A unit variant's value must be null. Anything else is refused as "invalid type ...,
      // expected unit".
      if (f.k != Found::K::Null) return fail(s.locate(Error::invalid_type(f, "unit")));
      // Exactly one member: '}' must follow; a second member is "expected value".
      if (r.at_end()) return fail(Error::syntax(Syntax::EofObject, r.pos()));
      if (r.peek() != '}') return fail(Error::syntax(Syntax::ExpectedValue, r.pos_at(r.offset() + 1)));
      std::string_view none;
      // Consumes the closing brace.
      KTRY_VOID(r.next_key(false, none));
      return *i;
    }
    // A NUL peek at the end of input means the value is missing entirely. Any other start, such as
    // a number, is an unexpected value.
    if (c == '\0' && r.at_end()) return fail(Error::syntax(Syntax::EofValue, r.pos()));
    return fail(Error::syntax(Syntax::ExpectedValue, r.pos_at(r.offset() + 1)));
  }
  const Node& n = s.node();
  if (n.kind == Kind::Str) return lookup(n.str());
  if (n.kind == Kind::Map) {
    // The map form must have exactly one key.
    if (n.len != 1) return fail(Error::invalid_value(Found::map(), "map with a single key"));
    KTRY(std::size_t i, lookup(n.members[0].key));
    const Node& v = n.members[0].value;
    if (v.kind == Kind::Null) return i;
    // On content an empty map also counts as a unit value, beside null.
    if (s.path() == Path::Content && v.kind == Kind::Map && v.len == 0) return i;
    return fail(Error::invalid_type(found_of(v), "unit"));
  }
  return fail(Error::invalid_type(found_of(n), "string or map"));
}

// ---- externally tagged enumerations ----

Res<ExternalTag> decode_external_tag(Src& s, std::span<const std::string_view> names) {
  // The text path parses the whole value and places the node in the reader's arena. The returned
  // payload pointer refers into that node, which would not outlive this call as a local.
  const Node* n = nullptr;
  if (s.is_text()) {
    Reader& r = s.reader();
    KTRY(Node read, r.read(Form::Content));
    Node* slot = r.arena().alloc_array<Node>(1);
    new (slot) Node(read);
    n = slot;
  } else {
    n = &s.node();
  }
  auto lookup = [&](std::string_view name) -> Res<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(s.locate(Error::unknown_variant(name, names)));
  };
  if (n->kind == Kind::Str) {
    KTRY(std::size_t i, lookup(n->str()));
    // The string form carries no payload, so the pointer is null.
    return ExternalTag{i, nullptr};
  }
  if (n->kind == Kind::Map) {
    if (n->len != 1) return fail(s.locate(Error::invalid_value(Found::map(), "map with a single key")));
    KTRY(std::size_t i, lookup(n->members[0].key));
    // The map form's payload is the value of its single member. Its key names the variant.
    return ExternalTag{i, &n->members[0].value};
  }
  return fail(s.locate(Error::invalid_type(found_of(*n), "string or map")));
}

Error unit_variant_given(std::string_view expected) {
  std::string m = "invalid type: unit variant, expected ";
  m += expected;
  return Error::custom(std::move(m));
}

// ---- scalars ----

Res<void> decode_bool(Src& s, bool& v) {
  KTRY(Found f, s.take());
  if (f.k != Found::K::Bool) return fail(s.locate(Error::invalid_type(f, "a boolean")));
  v = f.b;
  return {};
}

Res<void> decode_string(Src& s, std::string& v) {
  KTRY(Found f, s.take());
  if (f.k != Found::K::Str) return fail(s.locate(Error::invalid_type(f, "a string")));
  v.assign(f.s);
  return {};
}

// Negative integers are refused as invalid values and non-integers as invalid types. With a u32
// limit, 4294967296 gives "invalid value: integer `4294967296`, expected u32", and 1.5 gives
// "invalid type: floating point `1.5`, expected u32".
Res<std::uint64_t> decode_unsigned(Src& s, std::uint64_t max, std::string_view expected) {
  KTRY(Found f, s.take());
  if (f.k == Found::K::Uint) {
    if (f.u > max) return fail(s.locate(Error::invalid_value(f, expected)));
    return f.u;
  }
  if (f.k == Found::K::Int) return fail(s.locate(Error::invalid_value(f, expected)));
  return fail(s.locate(Error::invalid_type(f, expected)));
}

Res<std::int64_t> decode_signed(Src& s, std::string_view expected) {
  KTRY(Found f, s.take());
  if (f.k == Found::K::Int) return f.i;
  if (f.k == Found::K::Uint) {
    // An unsigned value above INT64_MAX cannot be represented and is refused as an invalid value.
    if (f.u > static_cast<std::uint64_t>(INT64_MAX)) return fail(s.locate(Error::invalid_value(f, expected)));
    return static_cast<std::int64_t>(f.u);
  }
  return fail(s.locate(Error::invalid_type(f, expected)));
}

// Both integer kinds convert to double. Beyond 2^53 the conversion rounds to the nearest
// representable value.
Res<void> decode_f64(Src& s, double& v) {
  KTRY(Found f, s.take());
  switch (f.k) {
    case Found::K::Uint: v = static_cast<double>(f.u); return {};
    case Found::K::Int: v = static_cast<double>(f.i); return {};
    case Found::K::Float: v = f.f; return {};
    default: return fail(s.locate(Error::invalid_type(f, "f64")));
  }
}

// Text is parsed in tree form and copied into the Json value. A node source is copied directly.
Res<void> decode_opaque(Src& s, Json& v) {
  if (s.is_text()) {
    Reader& r = s.reader();
    KTRY(Node n, r.read(Form::Tree));
    v = Json::copy_of(n);
    return {};
  }
  v = Json::copy_of(s.node());
  return {};
}

// ---- writers ----

namespace {

// Sorted mode: the members in byte order of their keys, a pending tag in its place.
void write_sorted_fields(const RecordMeta& m, const void* obj, Writer& w, bool first) {
  // A tag handed over by write_tagged is taken here and cleared from the writer, so records nested
  // inside this one do not pick it up.
  std::string_view tag = w.tag_key, tag_value = w.tag_value;
  w.tag_key = {};
  if (!tag.empty()) first = true;  // the tagged writer wrote only "{"
  auto put_tag = [&] {
    if (!first) w.out += ',';
    first = false;
    write_json_string(tag, w.out);
    w.out += ':';
    write_json_string(tag_value, w.out);
    tag = {};
  };
  ++w.depth;
  for (std::uint8_t i : m.sorted) {
    const FieldMeta& f = m.fields[i];
    if (f.omit_if_default && f.is_default(obj)) continue;
    bool absent = f.absent(obj);
    if (absent && f.canon_absent == Absent::Omit) continue;
    // The pending tag is written just before the first field whose name sorts after it. For an
    // agent entry, "kind" lands before "run_spec" and "task".
    if (!tag.empty() && tag < f.name) put_tag();
    if (!first) w.out += ',';
    first = false;
    write_json_string(f.name, w.out);
    w.out += ':';
    // An absent field that is not omitted is written as null, as with "lease":null in the
    // canonical test.
    if (absent)
      w.out += "null";
    else
      f.write(obj, w);
  }
  --w.depth;
  // No written field sorts after the tag, or there were no fields, so the tag goes last.
  if (!tag.empty()) put_tag();
}

}  // namespace

// Refuses once depth passes kMaxCanonicalDepth. Callers must check the return value and stop
// writing.
bool too_deep(Writer& w) {
  if (w.depth <= kMaxCanonicalDepth) return false;
  w.refuse(canonical_depth_refusal());
  return true;
}

// Compact output does not sort keys. Canonical output starts at the current depth so the depth
// limit counts the whole document, and a refusal is recorded on the writer.
void write_opaque(const Node& value, Writer& w) {
  if (!w.sorted) {
    write_compact(value, w.out);
    return;
  }
  auto r = write_canonical_json(value, w.depth, w.out);
  if (!r.ok()) w.refuse(std::move(r).error());
}

// Text that is not a string or literal is parsed and written again, so numbers and containers come
// out in the writer's form.
void append_canonical_text(std::string_view text, Writer& w) {
  // A string or a literal is already canonical (one escaping for every writer).
  if (!text.empty() && (text[0] == '"' || text == "true" || text == "false" || text == "null")) {
    w.out += text;
    return;
  }
  auto tree = parse_json(text);
  KERNEL_ASSERT(tree.ok(), "a written value reads back");
  write_opaque(tree.value().root(), w);
}

void write_record_fields(const RecordMeta& m, const void* obj, Writer& w, bool first) {
  if (w.sorted) {
    write_sorted_fields(m, obj, w, first);
    return;
  }
  for (const FieldMeta& f : m.fields) {
    if (f.omit_if_default && f.is_default(obj)) continue;
    bool absent = f.absent(obj);
    // The absent rule follows the output form: canon_absent for canonical output and text_absent
    // otherwise.
    if (absent && (w.canonical ? f.canon_absent : f.text_absent) == Absent::Omit) continue;
    if (!first) w.out += ',';
    first = false;
    write_json_string(f.name, w.out);
    w.out += ':';
    if (absent)
      w.out += "null";
    else
      f.write(obj, w);
  }
}

void write_record(const RecordMeta& m, const void* obj, Writer& w) {
  w.out += '{';
  write_record_fields(m, obj, w, true);
  w.out += '}';
}

// In sorted mode the tag's value counts one level deeper than the object. The depth is raised only
// for the check and restored before anything is written.
void write_tagged(const TaggedMeta& m, const void* obj, Writer& w) {
  std::size_t i = m.index(obj);
  if (w.sorted) {
    ++w.depth;  // the tag's value
    bool deep = too_deep(w);
    --w.depth;
    if (deep) return;
  }
  // The tag is passed to write_sorted_fields through the writer instead of being written here, so
  // it takes its key-order place among the variant's fields.
  if (w.sorted && m.variants[i].record != nullptr) {
    // The tag takes its place among the variant's fields.
    w.out += '{';
    w.tag_key = m.tag;
    w.tag_value = m.names[i];
    m.variants[i].write_fields(obj, w);
    w.out += '}';
    return;
  }
  // For the remaining cases the tag is written first, followed by the variant's fields.
  w.out += '{';
  write_json_string(m.tag, w.out);
  w.out += ':';
  write_json_string(m.names[i], w.out);
  m.variants[i].write_fields(obj, w);
  w.out += '}';
}

}  // namespace kernel::json
