// An immutable value behind a shared pointer: copying costs one reference count, so big
// values (a provider call's context candidate and rendered prompt) cost little when the
// kernel copies its state. Compared by value. A default-constructed one reads as the
// type's default value without allocating.
#pragma once

#include <memory>
#include <utility>

namespace kernel::base {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T v) : p_(std::make_shared<const T>(std::move(v))) {}

  const T& get() const { return p_ ? *p_ : fallback(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || a.get() == b.get(); }

 private:
  static const T& fallback() {
    static const T v{};
    return v;
  }
  std::shared_ptr<const T> p_;
};

}  // namespace kernel::base
