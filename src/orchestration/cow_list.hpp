// A list with value semantics whose copies share storage: elements live in fixed-size
// chunks behind shared handles, so copying a list copies one handle per chunk, and a
// change to an element first takes a private copy of that element's chunk when another
// list still shares it. A list made from a vector adopts that vector whole as its first
// chunk (no element moves); lists that change elements often are better built by
// appending. The kernel state is copied once per input; a workflow of many
// thousands of nodes must not make that copy cost more than the step itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kernel::orchestration {

template <class T, std::size_t Chunk = 64>
class CowList {
 public:
  CowList() = default;
  explicit CowList(std::vector<T> items) {
    if (items.empty()) return;
    head_ = size_ = items.size();
    chunks_.push_back(std::make_shared<std::vector<T>>(std::move(items)));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    if (i < head_) return (*chunks_[0])[i];
    const std::size_t j = i - head_;
    return (*chunks_[(head_ ? 1 : 0) + j / Chunk])[j % Chunk];
  }
  const T& back() const { return (*this)[size_ - 1]; }
  // The element, in a chunk this list owns alone.
  T& mut(std::size_t i) {
    if (i < head_) return own(0)[i];
    const std::size_t j = i - head_;
    return own((head_ ? 1 : 0) + j / Chunk)[j % Chunk];
  }

  void push_back(T value) {
    if ((size_ - head_) % Chunk == 0) {
      auto chunk = std::make_shared<std::vector<T>>();
      chunk->reserve(Chunk);
      chunks_.push_back(std::move(chunk));
    }
    own(chunks_.size() - 1).push_back(std::move(value));
    ++size_;
  }
  void clear() {
    chunks_.clear();
    head_ = size_ = 0;
  }

  class const_iterator {
   public:
    const_iterator(const CowList* list, std::size_t i) : list_(list), i_(i) {}
    const T& operator*() const { return (*list_)[i_]; }
    const T* operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const CowList* list_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  friend bool operator==(const CowList& a, const CowList& b) {
    if (a.size_ != b.size_) return false;
    if (a.head_ == b.head_) {
      for (std::size_t c = 0; c < a.chunks_.size(); ++c)
        if (a.chunks_[c] != b.chunks_[c] && *a.chunks_[c] != *b.chunks_[c]) return false;
      return true;
    }
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  std::vector<T>& own(std::size_t c) {
    std::shared_ptr<std::vector<T>>& chunk = chunks_[c];
    if (chunk.use_count() != 1) {
      auto copy = std::make_shared<std::vector<T>>();
      copy->reserve(std::max(Chunk, chunk->size()));
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    }
    return *chunk;
  }

  std::vector<std::shared_ptr<std::vector<T>>> chunks_;
  std::size_t head_ = 0;  // elements of an adopted first chunk
  std::size_t size_ = 0;
};

}  // namespace kernel::orchestration
