// A list with value semantics whose copies share storage: elements live in fixed-size
// chunks behind shared handles, so copying a list copies one handle per chunk, and a
// change to an element first takes a private copy of that element's chunk when another
// list still shares it. The kernel state is copied once per input; a workflow of many
// thousands of nodes must not make that copy cost more than the step itself.
#pragma once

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
    chunks_.reserve((items.size() + Chunk - 1) / Chunk);
    for (T& item : items) push_back(std::move(item));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return (*chunks_[i / Chunk])[i % Chunk]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The element, in a chunk this list owns alone.
  T& mut(std::size_t i) { return own(i / Chunk)[i % Chunk]; }

  void push_back(T value) {
    if (size_ % Chunk == 0) {
      auto chunk = std::make_shared<std::vector<T>>();
      chunk->reserve(Chunk);
      chunks_.push_back(std::move(chunk));
    }
    own(chunks_.size() - 1).push_back(std::move(value));
    ++size_;
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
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
    for (std::size_t c = 0; c < a.chunks_.size(); ++c)
      if (a.chunks_[c] != b.chunks_[c] && *a.chunks_[c] != *b.chunks_[c]) return false;
    return true;
  }

 private:
  std::vector<T>& own(std::size_t c) {
    std::shared_ptr<std::vector<T>>& chunk = chunks_[c];
    if (chunk.use_count() != 1) {
      auto copy = std::make_shared<std::vector<T>>();
      copy->reserve(Chunk);
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    }
    return *chunk;
  }

  std::vector<std::shared_ptr<std::vector<T>>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace kernel::orchestration
