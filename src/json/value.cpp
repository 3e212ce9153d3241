/*
 * Implements lookup and equality on value nodes, the arena that holds them, and the step that puts
 * maps into tree form. Both Builder::map and deep_copy copy keys into an arena and then call
 * sort_unique_members, so maps built or copied here come out sorted with one member per key.
 * Node::find trusts the `sorted` flag to choose a binary search over a scan. Json::copy_of gives
 * the copy its own shared arena, so its views stay valid after the source is gone.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/invariant.hpp"

namespace kernel::json {

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  if (sorted) {
    const Member* lo = members;
    std::size_t n = len;
    // A lower-bound search for the first key not below `key`; for keys a,b,c and "b", the steps
    // are n=3 to 1, then past "a", ending on "b".
    while (n > 0) {
      std::size_t half = n / 2;
      if (lo[half].key < key) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    if (lo != members + len && lo->key == key) return &lo->value;
    return nullptr;
  }
  // The scan does not stop at a match, so a repeated key yields its last member, the one
  // sort_unique_members keeps.
  const Node* found = nullptr;
  for (const Member& m : map())
    if (m.key == key) found = &m.value;  // last wins
  return found;
}

bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b == b.b;
    case Kind::Uint: return a.u == b.u;
    case Kind::Int: return a.i == b.i;
    // The sign check makes 0.0 and -0.0 unequal; NaN never equals anything, itself included,
    // because `==` is false for it.
    case Kind::Float: return a.f == b.f && std::signbit(a.f) == std::signbit(b.f);
    case Kind::Str: return a.str() == b.str();
    case Kind::Seq: {
      if (a.len != b.len) return false;
      for (std::size_t i = 0; i < a.len; ++i)
        if (!(a.items[i] == b.items[i])) return false;
      return true;
    }
    case Kind::Map: {
      // Members are compared position by position, so buffered content holding the same members in
      // another order is unequal.
      if (a.len != b.len) return false;
      for (std::size_t i = 0; i < a.len; ++i)
        if (a.members[i].key != b.members[i].key || !(a.members[i].value == b.members[i].value)) return false;
      return true;
    }
  }
  return false;
}

void* Arena::alloc_block(std::size_t bytes, std::size_t align) {
  // Adding `align` guarantees the padding fits; a 10000-byte request at align 8 gets a 10008-byte
  // block.
  std::size_t size = std::max(next_block_, bytes + align);
  blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not zero-filled
  cur_ = blocks_.back().get();
  left_ = size;
  // Block sizes double from 4096 until they reach 2^24, after twelve doublings.
  if (next_block_ < (std::size_t{1} << 24)) next_block_ *= 2;
  // Rounds the start up to a multiple of `align`; an address ending in 5 at align 8 gets 3 bytes
  // of padding.
  const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
  char* p = cur_ + pad;
  cur_ = p + bytes;
  left_ -= bytes + pad;
  used_ += bytes + pad;
  return p;
}

std::string_view Arena::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = alloc_array<char>(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

namespace {

// Byte order of keys, without a library call for the usual case of an early difference.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // A key that is a prefix of the other sorts first, so "a" comes before "ab".
  return a.size() < b.size();
}

}  // namespace

std::size_t sort_unique_members(Member* m, std::size_t n) {
  const auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  bool ascending = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!less(m[i - 1], m[i])) {
      ascending = false;
      break;
    }
  }
  if (ascending) return n;
  if (n <= 32) {
    // Objects are mostly small: a stable insertion sort in place, no buffer.
    for (std::size_t i = 1; i < n; ++i) {
      if (!less(m[i], m[i - 1])) continue;
      Member x = m[i];
      std::size_t j = i;
      // Shifting only past strictly greater keys leaves equal keys in input order, which the step
      // keeping the last one relies on.
      for (; j > 0 && less(x, m[j - 1]); --j) m[j] = m[j - 1];
      m[j] = x;
    }
  } else {
    std::stable_sort(m, m + n, less);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Equal keys are adjacent and in input order, so skipping each member whose successor has the
    // same key keeps the last; b1,a2,b3 becomes a2,b3, count 2.
    if (i + 1 < n && !less(m[i], m[i + 1])) continue;
    m[out++] = m[i];
  }
  return out;
}

namespace {

// Deep copy with an explicit stack would be needed for unbounded depth; copies are made
// of trees the reader bounded (127 levels) or of builder trees, so recursion is bounded
// by what the caller holds. Guard anyway.
Node deep_copy(const Node& n, Arena& a, int depth) {
  KERNEL_ASSERT(depth < 100000, "json tree too deep to copy");
  switch (n.kind) {
    case Kind::Str: return Node::str(a.copy(n.str()));
    case Kind::Seq: {
      Node* items = a.alloc_array<Node>(n.len);
      // Arena memory is raw, so each element is constructed in place.
      for (std::size_t i = 0; i < n.len; ++i) new (&items[i]) Node(deep_copy(n.items[i], a, depth + 1));
      return Node::seq({items, n.len});
    }
    case Kind::Map: {
      Member* ms = a.alloc_array<Member>(n.len);
      for (std::size_t i = 0; i < n.len; ++i)
        new (&ms[i]) Member{a.copy(n.members[i].key), deep_copy(n.members[i].value, a, depth + 1)};
      // Buffered content is sorted and deduplicated here, so every copied map is in tree form.
      std::size_t count = n.sorted ? n.len : sort_unique_members(ms, n.len);
      return Node::map({ms, count}, true);
    }
    default: return n;
  }
}

}  // namespace

Json::Json() : arena_(nullptr), root_() {}

Json Json::copy_of(const Node& n) {
  // Null, booleans and numbers hold nothing outside the node.
  if (n.kind != Kind::Str && n.kind != Kind::Seq && n.kind != Kind::Map) return Json(nullptr, n);
  auto arena = std::make_shared<Arena>();
  Node root = deep_copy(n, *arena, 0);
  return Json(std::move(arena), root);
}

Node Builder::seq(std::span<const Node> items) {
  Node* p = arena_->alloc_array<Node>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) new (&p[i]) Node(items[i]);
  return Node::seq({p, items.size()});
}

Node Builder::map(std::span<const Member> members) {
  Member* p = arena_->alloc_array<Member>(members.size());
  // Keys are copied, but values are stored exactly as given, so their strings and arrays must
  // outlive this builder's tree.
  for (std::size_t i = 0; i < members.size(); ++i) new (&p[i]) Member{arena_->copy(members[i].key), members[i].value};
  std::size_t n = sort_unique_members(p, members.size());
  return Node::map({p, n}, true);
}

}  // namespace kernel::json
