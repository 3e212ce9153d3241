// Saturating arithmetic on unsigned integers: a sum, difference or narrowing that would
// wrap stops at the type's bound instead. Counters, budgets, deadlines and token totals
// all use these, so an extreme input leaves a figure at its bound rather than small again.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace kernel::base {

// 2^53 - 1: the largest integer a JSON number carries exactly everywhere. Figures the
// kernel keeps and writes as plain JSON numbers stop here.
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// a + b, or the maximum of T when the sum would wrap. T is the type of `a`.
template <std::unsigned_integral T>
constexpr T sat_add(T a, std::type_identity_t<T> b) noexcept {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// a - b, or 0 when b is larger.
template <std::unsigned_integral T>
constexpr T sat_sub(T a, std::type_identity_t<T> b) noexcept {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// a * b, or the maximum of T when the product would wrap.
template <std::unsigned_integral T>
constexpr T sat_mul(T a, std::type_identity_t<T> b) noexcept {
  return b != 0 && a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

// a + 1, staying at the maximum.
template <std::unsigned_integral T>
constexpr T sat_inc(T a) noexcept {
  return a == std::numeric_limits<T>::max() ? a : static_cast<T>(a + 1);
}

// The sum of two optional figures where a missing one adds nothing to the other; nothing
// only when both are missing.
template <std::unsigned_integral T>
constexpr std::optional<T> sat_add_present(const std::optional<T>& a, const std::optional<T>& b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return sat_add(*a, *b);
}

// `v` in the narrower (or equal) type To, the maximum of To when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr To saturate_cast(From v) noexcept {
  return v > std::numeric_limits<To>::max() ? std::numeric_limits<To>::max() : static_cast<To>(v);
}

// A double as To, truncated toward zero: 0 for NaN and anything not above zero, the
// maximum of To for anything at or above it.
template <std::unsigned_integral To, std::floating_point From>
constexpr To saturate_cast(From v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// `v`, stopped at 2^53 - 1.
constexpr std::uint64_t saturate_safe_integer(std::uint64_t v) noexcept { return std::min(v, kMaxSafeInteger); }

}  // namespace kernel::base
