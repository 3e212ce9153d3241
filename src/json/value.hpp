// The JSON value tree and buffered content.
//
// Both are made of `Node`s allocated in an `Arena`. A tree object holds each key once
// (the last one met wins) with its members in ascending byte order of the keys; buffered
// content keeps members in input order, repeated keys included. Numbers keep their kind:
// unsigned 64-bit, signed 64-bit (negative only) or a double.
//
// Strings are views: into the parsed text when it had no escapes, into the arena
// otherwise. A `Json` owns its arena (and a copy of the text it was parsed from), so it
// can be kept beyond the call that read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::json {

enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Float, Str, Seq, Map };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  // Set on maps whose members are sorted by key bytes with no key repeated (tree form).
  bool sorted = false;
  std::size_t len = 0;  // bytes of a string, elements of a sequence, members of a map
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* s;
    const Node* items;
    const Member* members;
  };

  Node() : u(0) {}
  static Node null() { return Node(); }
  static Node boolean(bool v) { Node n; n.kind = Kind::Bool; n.b = v; return n; }
  static Node uint(std::uint64_t v) { Node n; n.kind = Kind::Uint; n.u = v; return n; }
  // A negative integer is Int; a non-negative one is kept as Uint, as the reader does.
  static Node sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    Node n; n.kind = Kind::Int; n.i = v; return n;
  }
  static Node real(double v) { Node n; n.kind = Kind::Float; n.f = v; return n; }
  // The view must outlive the node (arena or parsed text).
  static Node str(std::string_view v) { Node n; n.kind = Kind::Str; n.s = v.data(); n.len = v.size(); return n; }
  static Node seq(std::span<const Node> v) { Node n; n.kind = Kind::Seq; n.items = v.data(); n.len = v.size(); return n; }
  static Node map(std::span<const Member> v, bool sorted_unique) {
    Node n; n.kind = Kind::Map; n.members = v.data(); n.len = v.size(); n.sorted = sorted_unique; return n;
  }

  bool is_null() const { return kind == Kind::Null; }
  std::string_view str() const { return {s, len}; }
  std::span<const Node> seq() const { return {items, kind == Kind::Seq ? len : 0}; }
  std::span<const Member> map() const;
  // The member named `key` of a map, in either form: a binary search in tree form, a
  // scan of buffered content where the last of a repeated key wins (the member the tree
  // keeps). nullptr when absent or when the node is not a map.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string_view key;
  Node value;
};

inline std::span<const Member> Node::map() const { return {members, kind == Kind::Map ? len : 0}; }

// Deep structural equality; number kinds must match (1 and 1.0 differ). Map members are
// compared in held order.
bool operator==(const Node& a, const Node& b);

// A monotonic allocator: one per top-level call, or owned by a `Json`.
class Arena {
 public:
  Arena() = default;
  // Serves the first allocations from `initial` (which must outlive the arena), so a
  // short-lived arena on the stack allocates nothing for a small document.
  Arena(char* initial, std::size_t size) : cur_(initial), left_(size) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* alloc(std::size_t bytes, std::size_t align) {
    if (cur_ != nullptr) {
      const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
      if (bytes + pad <= left_) {
        char* p = cur_ + pad;
        cur_ = p + bytes;
        left_ -= bytes + pad;
        used_ += bytes + pad;
        return p;
      }
    }
    return alloc_block(bytes, align);
  }
  template <class T>
  T* alloc_array(std::size_t n) {
    return n ? static_cast<T*>(alloc(n * sizeof(T), alignof(T))) : nullptr;
  }
  std::string_view copy(std::string_view s);
  std::size_t bytes_used() const { return used_; }

 private:
  void* alloc_block(std::size_t bytes, std::size_t align);  // starts a new block
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 4096;
  std::size_t used_ = 0;
};

// Sorts members by key bytes and keeps the last of each repeated key, in place;
// returns the new count. Stable, so "last wins" holds.
std::size_t sort_unique_members(Member* m, std::size_t n);

// An owned, immutable JSON value tree. Copies share the same arena.
class Json {
 public:
  Json();  // null
  Json(std::shared_ptr<const Arena> arena, Node root) : arena_(std::move(arena)), root_(root) {}

  const Node& root() const { return root_; }
  const Node* operator->() const { return &root_; }
  const Node& operator*() const { return root_; }

  // Deep copy of a node (any form) into a fresh owned tree. Maps become tree form
  // (sorted, last wins).
  static Json copy_of(const Node& n);

  friend bool operator==(const Json& a, const Json& b) { return a.root_ == b.root_; }

 private:
  std::shared_ptr<const Arena> arena_;
  Node root_;
};

// Builds trees programmatically. Strings are copied; maps are sorted (last wins).
class Builder {
 public:
  Builder() : arena_(std::make_shared<Arena>()) {}
  Node null() const { return Node::null(); }
  Node boolean(bool v) const { return Node::boolean(v); }
  Node uint(std::uint64_t v) const { return Node::uint(v); }
  Node sint(std::int64_t v) const { return Node::sint(v); }
  Node real(double v) const { return Node::real(v); }
  Node str(std::string_view v) { return Node::str(arena_->copy(v)); }
  Node seq(std::span<const Node> items);
  Node map(std::span<const Member> members);  // keys are copied
  Json finish(Node root) && { return Json(std::move(arena_), root); }
  Arena& arena() { return *arena_; }

 private:
  std::shared_ptr<Arena> arena_;
};

}  // namespace kernel::json
