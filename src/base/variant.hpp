// Helpers for dispatching on a std::variant by the types it holds, never by their
// positions, so reordering a variant's alternatives cannot silently send a value down
// another kind's path.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace kernel::base {

// A visitor made of lambdas, one per alternative (or a generic one for the rest):
//   std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The position of `T` among the alternatives of `V`; a type that is not one of them, or
// appears twice, does not compile.
template <class V, class T>
struct VariantIndex;
template <class T, class... A>
struct VariantIndex<std::variant<A...>, T> {
  static constexpr std::size_t count = (std::size_t{std::is_same_v<T, A>} + ... + 0);
  static_assert(count == 1, "the type must be exactly one of the variant's alternatives");
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    std::size_t i = 0;
    while (!same[i]) {
      ++i;
    }
    return i;
  }();
};
template <class V, class T>
inline constexpr std::size_t variant_index_v = VariantIndex<V, T>::value;

// Whether `T` sits in `V` at the position the enumerator `kind` names: for a `kind()` that
// reads a kind enum from the position, a static_assert over every alternative makes a
// reordering of either list fail the build.
template <class V, class T, class Kind>
constexpr bool holds_at(Kind kind) {
  return variant_index_v<V, T> == static_cast<std::size_t>(kind);
}

}  // namespace kernel::base
