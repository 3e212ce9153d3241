// Decode errors: the message texts every decoder of the system reports, and the
// " at line L column C" position the text reader attaches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kernel::json {

// The reader's own syntax refusals.
enum class Syntax : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedCommaOrBracket,
  ExpectedCommaOrBrace,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidCodePoint,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
  ControlInString,
};

std::string_view syntax_text(Syntax s);

// What a decoder met, for the "invalid type: {W}" / "invalid value: {W}" texts.
struct Found {
  enum class K : std::uint8_t { Null, Bool, Uint, Int, Float, Str, Seq, Map };
  K k = K::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;

  static Found null() { return {}; }
  static Found boolean(bool v) { Found x; x.k = K::Bool; x.b = v; return x; }
  static Found uint(std::uint64_t v) { Found x; x.k = K::Uint; x.u = v; return x; }
  static Found sint(std::int64_t v) { Found x; x.k = K::Int; x.i = v; return x; }
  static Found real(double v) { Found x; x.k = K::Float; x.f = v; return x; }
  static Found str(std::string_view v) { Found x; x.k = K::Str; x.s = v; return x; }
  static Found seq() { Found x; x.k = K::Seq; return x; }
  static Found map() { Found x; x.k = K::Map; return x; }

  bool is_integer() const { return k == K::Uint || k == K::Int; }
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
  std::string describe() const;
};

// Names in declaration order, for "unknown field" / "unknown variant".
using Names = std::span<const std::string_view>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(Names names);

struct Pos {
  std::uint32_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Pos&) const = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  static Error unknown_field(std::string_view key, Names expected);
  static Error unknown_variant(std::string_view name, Names expected);
  static Error invalid_type(const Found& found, std::string_view expected);
  static Error invalid_value(const Found& found, std::string_view expected);
  static Error invalid_length(std::uint64_t n, std::string_view expected);
  // "wire scalar rejected: {detail}"
  static Error wire_scalar(std::string_view detail);
  static Error custom(std::string text) { return Error(std::move(text)); }
  static Error syntax(Syntax s, Pos p);

  // Positions an error once: the first text frame it passes through wins.
  void locate(Pos p) {
    if (!pos_) pos_ = p;
  }
  bool located() const { return pos_.has_value(); }
  const std::optional<Pos>& pos() const { return pos_; }
  const std::string& message() const { return msg_; }  // without position
  std::string text() const;                              // with " at line L column C" when located

  bool operator==(const Error&) const = default;

 private:
  std::string msg_;
  std::optional<Pos> pos_;
};

template <class T>
using Res = base::Result<T, Error>;

inline base::Err<Error> fail(Error e) { return base::Err<Error>{std::move(e)}; }

}  // namespace kernel::json
