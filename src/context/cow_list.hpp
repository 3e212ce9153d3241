// A list whose copies share their elements: copying costs one reference count, and a
// change detaches only the list of element pointers, never the elements themselves.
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
  using Items = std::vector<std::shared_ptr<const T>>;

  CowList() = default;
  CowList(std::initializer_list<T> items) {
    for (const T& v : items) push_back(v);
  }

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return *(*items_)[i]; }
  const T& back() const { return *items_->back(); }

  void push_back(T v) { edit().push_back(std::make_shared<const T>(std::move(v))); }
  void set(std::size_t i, T v) { edit()[i] = std::make_shared<const T>(std::move(v)); }
  void clear() { items_.reset(); }
  void reserve(std::size_t n) { edit().reserve(n); }
  // The element pointers, detached from every other copy; elements stay shared.
  Items& edit() {
    if (!items_)
      items_ = std::make_shared<Items>();
    else if (items_.use_count() > 1)
      items_ = std::make_shared<Items>(*items_);
    return *items_;
  }
  const std::shared_ptr<const T>& shared(std::size_t i) const { return (*items_)[i]; }
  void push_shared(std::shared_ptr<const T> p) { edit().push_back(std::move(p)); }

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
    if (a.items_ == b.items_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a.shared(i) != b.shared(i) && !(a[i] == b[i])) return false;
    return true;
  }

 private:
  std::shared_ptr<Items> items_;
};

}  // namespace kernel::context
