// A list whose copies share their elements: copying costs one reference count, and a
// change detaches only element pointers (a chunk of them), never the elements themselves.
// The context manager keeps its message history in these so that the kernel can copy
// its whole state once per input whatever the length of the history.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace kernel::context {

template <class T>
class CowList {
 public:
  CowList() = default;
  CowList(std::initializer_list<T> items) {
    for (const T& v : items) push_back(v);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return *shared(i); }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T v) { push_shared(std::make_shared<const T>(std::move(v))); }
  void set(std::size_t i, T v) { edit_chunk(i / kChunk)[i % kChunk] = std::make_shared<const T>(std::move(v)); }
  void clear() {
    chunks_.reset();
    size_ = 0;
  }
  void reserve(std::size_t) {}
  const std::shared_ptr<const T>& shared(std::size_t i) const { return (*(*chunks_)[i / kChunk])[i % kChunk]; }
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

  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const CowList* l, std::size_t i) : l_(l), i_(i) {}
    const T& operator*() const { return (*l_)[i_]; }
    const T* operator->() const { return &(*l_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const CowList* l_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const CowList& a, const CowList& b) {
    if (a.chunks_ == b.chunks_) return true;
    if (a.size_ != b.size_) return false;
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
  // The elements sit in chunks of kChunk pointers, themselves shared between copies: a
  // change detaches the list of chunk pointers and the one chunk it touches, so appending
  // to a long shared list copies a small fraction of it.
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

// A vector whose copies share one body until a copy changes it: copying costs one
// reference count, and the first change of a shared body copies it. Reading goes through
// the const view (`items()`, which also converts implicitly to `const std::vector<T>&`);
// every change goes through `edit()`, so a read never detaches by accident.
template <class T>
class CowVector {
 public:
  CowVector() = default;
  CowVector(std::initializer_list<T> items) : body_(std::make_shared<std::vector<T>>(items)) {}

  const std::vector<T>& items() const { return body_ ? *body_ : empty_body(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: a view, by design
  std::size_t size() const { return body_ ? body_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*body_)[i]; }
  const T& back() const { return body_->back(); }
  typename std::vector<T>::const_iterator begin() const { return items().begin(); }
  typename std::vector<T>::const_iterator end() const { return items().end(); }

  // The body, detached from every other copy.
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

}  // namespace kernel::context
