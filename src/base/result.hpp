// Result<T, E>: a value or a refusal. Refusals are values in this system; nothing
// is thrown across room boundaries except InvariantFailure (see invariant.hpp).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/invariant.hpp"

namespace kernel::base {

// Wraps an error so Result can tell it from a value even when T and E are the same type.
template <class E>
struct Err {
  E error;
};

// Decays the argument, so err("x") gives Err<const char*>, which converts to any Result whose E is
// constructible from it.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit so a function can return a plain value; construction picks the variant index, not the
  // type, so T equal to E stays unambiguous.
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                 // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}           // NOLINT
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}      // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Each accessor checks the alternative first, so reading the wrong side throws InvariantFailure
  // instead of dereferencing a null get_if.
  T& value() & { check(true); return *std::get_if<0>(&v_); }
  const T& value() const& { check(true); return *std::get_if<0>(&v_); }
  // On an rvalue Result the value is moved out, which KTRY relies on.
  T&& value() && { check(true); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return *std::get_if<1>(&v_); }
  const E& error() const& { check(false); return *std::get_if<1>(&v_); }
  E&& error() && { check(false); return std::move(*std::get_if<1>(&v_)); }

 private:
  void check(bool want_ok) const {
    if (ok() != want_ok) invariant_failed(want_ok ? "Result: value() of an error" : "Result: error() of a value");
  }
  std::variant<T, E> v_;
};

// For void results only an error is stored; default construction means success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : has_error_(true), e_(std::move(e.error)) {}  // NOLINT
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : has_error_(true), e_(e.error) {}        // NOLINT

  bool ok() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { check(); return e_; }
  const E& error() const& { check(); return e_; }
  E&& error() && { check(); return std::move(e_); }

 private:
  void check() const {
    if (!has_error_) invariant_failed("Result: error() of a value");
  }
  bool has_error_ = false;
  // E must be default-constructible, since e_ exists even on success.
  E e_{};
};

}  // namespace kernel::base

// Propagate a refusal: `KTRY(auto x, expr);` or `KTRY_VOID(expr);`.
#define KERNEL_CAT2(a, b) a##b
#define KERNEL_CAT(a, b) KERNEL_CAT2(a, b)
// Binds the result by reference and returns its error rewrapped by err, so the enclosing
// function's Result must accept that error type.
#define KTRY_VOID(expr)                                                    \
  do {                                                                     \
    auto&& kernel_try_r_ = (expr);                                         \
    if (!kernel_try_r_.ok()) return ::kernel::base::err(std::move(kernel_try_r_).error()); \
  } while (0)
// Keeps the result in a named temporary so decl can be bound after the early return; the name
// carries __LINE__, so each KTRY needs its own line.
#define KTRY_IMPL(tmp, decl, expr)                                         \
  auto tmp = (expr);                                                       \
  if (!tmp.ok()) return ::kernel::base::err(std::move(tmp).error());       \
  decl = std::move(tmp).value()
// KERNEL_CAT's extra level expands __LINE__ to its number before pasting.
#define KTRY(decl, expr) KTRY_IMPL(KERNEL_CAT(kernel_try_, __LINE__), decl, expr)
