// Value containers whose copies share storage, so that the kernel can keep a copy of its
// whole state between inputs at a cost that does not grow with what the state holds.
//
// `CowList<T>`: each element sits behind its own shared pointer, and the pointers sit in
// chunks of 64, themselves shared between copies. Copying a list copies one pointer to its
// chunk list; a change detaches the chunk list, the one chunk it touches and (for `mut`)
// the one element, never the other elements. Element identity is kept: `shared(i)` hands
// out the element's pointer, and a list built with `push_shared` holds those very
// elements, which callers use to recognise an element they have seen before.
//
// `CowVector<T>`: one shared body that the first change of a shared copy copies whole; for
// small lists that change rarely.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace kernel::base {

template <class T>
class CowList {
 public:
  CowList() = default;
  CowList(std::initializer_list<T> items) {
    for (const T& v : items) push_back(v);
  }
  explicit CowList(std::vector<T> items) {
    for (T& v : items) push_back(std::move(v));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return *shared(i); }
  const T& back() const { return (*this)[size_ - 1]; }
  const std::shared_ptr<const T>& shared(std::size_t i) const { return (*(*chunks_)[i / kChunk])[i % kChunk]; }

  // The element, held by this list alone. Only for elements added by value (`push_back`,
  // `set`, the constructors): an element handed in through `push_shared` may be immutable.
  T& mut(std::size_t i) {
    std::shared_ptr<const T>& slot = edit_chunk(i / kChunk)[i % kChunk];
    if (slot.use_count() != 1) slot = std::make_shared<T>(*slot);
    return const_cast<T&>(*slot);
  }

  void push_back(T v) { push_shared(std::make_shared<T>(std::move(v))); }
  void set(std::size_t i, T v) { edit_chunk(i / kChunk)[i % kChunk] = std::make_shared<T>(std::move(v)); }
  void push_shared(std::shared_ptr<const T> p) {
    if (size_ % kChunk == 0) {
      auto chunk = std::make_shared<Chunk>();
      chunk->reserve(kChunk);
      chunk->push_back(std::move(p));
      edit_chunks().push_back(std::move(chunk));
    } else {
      edit_chunk(size_ / kChunk).push_back(std::move(p));
    }
    ++size_;
  }
  void clear() {
    chunks_.reset();
    size_ = 0;
  }
  // Drops the first `n` elements (all of them when there are fewer); the rest stay shared.
  void drop_front(std::size_t n) {
    if (n == 0) return;
    CowList rest;
    for (std::size_t i = n; i < size_; ++i) rest.push_shared(shared(i));
    *this = std::move(rest);
  }
  void reserve(std::size_t) {}

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const CowList* l, std::size_t i) : l_(l), i_(i) {}
    const T& operator*() const { return (*l_)[i_]; }
    const T* operator->() const { return &(*l_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const CowList* l_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const CowList& a, const CowList& b) {
    if (a.size_ != b.size_) return false;
    if (a.chunks_ == b.chunks_) return true;
    for (std::size_t c = 0; c * kChunk < a.size_; ++c) {
      const Chunk& x = *(*a.chunks_)[c];
      const Chunk& y = *(*b.chunks_)[c];
      if (&x == &y) continue;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i] && !(*x[i] == *y[i])) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kChunk = 64;
  using Chunk = std::vector<std::shared_ptr<const T>>;
  using Chunks = std::vector<std::shared_ptr<Chunk>>;

  Chunks& edit_chunks() {
    if (!chunks_)
      chunks_ = std::make_shared<Chunks>();
    else if (chunks_.use_count() > 1)
      chunks_ = std::make_shared<Chunks>(*chunks_);
    return *chunks_;
  }
  Chunk& edit_chunk(std::size_t c) {
    std::shared_ptr<Chunk>& chunk = edit_chunks()[c];
    if (chunk.use_count() > 1) {
      auto copy = std::make_shared<Chunk>();
      copy->reserve(kChunk);
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    }
    return *chunk;
  }

  std::shared_ptr<Chunks> chunks_;
  std::size_t size_ = 0;
};

template <class T>
class CowVector {
 public:
  CowVector() = default;
  CowVector(std::initializer_list<T> items) : body_(std::make_shared<std::vector<T>>(items)) {}
  explicit CowVector(std::vector<T> items)
      : body_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}

  const std::vector<T>& items() const { return body_ ? *body_ : empty_body(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: a view, by design
  std::size_t size() const { return body_ ? body_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*body_)[i]; }
  const T& back() const { return body_->back(); }
  typename std::vector<T>::const_iterator begin() const { return items().begin(); }
  typename std::vector<T>::const_iterator end() const { return items().end(); }

  // The body, detached from every other copy. Reading goes through the const view, so a
  // read never detaches by accident.
  std::vector<T>& edit() {
    if (!body_)
      body_ = std::make_shared<std::vector<T>>();
    else if (body_.use_count() > 1)
      body_ = std::make_shared<std::vector<T>>(*body_);
    return *body_;
  }
  void push_back(T v) { edit().push_back(std::move(v)); }
  void clear() { body_.reset(); }

  friend bool operator==(const CowVector& a, const CowVector& b) {
    return a.body_ == b.body_ || a.items() == b.items();
  }

 private:
  static const std::vector<T>& empty_body() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<std::vector<T>> body_;
};

}  // namespace kernel::base
