/*
 * Builds the message texts of decode errors: fixed wordings for the reader's syntax refusals,
 * descriptions of the value a decoder met, backtick-quoted name lists, and the static Error
 * constructors that join them. Each constructor assembles its message in a local string and moves
 * it into an Error. Only syntax() attaches a position when the error is made, and text() adds " at
 * line L column C" only when a position is set. Integers in messages go through
 * append_u64/append_i64, and floats go through write_double in its message layout.
 */
#include "json/error.hpp"

#include <charconv>

#include "json/debug.hpp"
#include "json/write.hpp"

namespace kernel::json {

std::string_view syntax_text(Syntax s) {
  switch (s) {
    case Syntax::EofList: return "EOF while parsing a list";
    case Syntax::EofObject: return "EOF while parsing an object";
    case Syntax::EofString: return "EOF while parsing a string";
    case Syntax::EofValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case Syntax::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case Syntax::ExpectedIdent: return "expected ident";
    case Syntax::ExpectedValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidCodePoint: return "invalid unicode code point";
    case Syntax::KeyMustBeString: return "key must be a string";
    case Syntax::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimit: return "recursion limit exceeded";
    case Syntax::ControlInString: return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  // Each enumerator returns above, so this is reached only for a value outside the enum, such as
  // one cast from an unchecked byte.
  return "invalid syntax";
}

// Only the field that matches k is read; for K::Str the view s must still point at live bytes when
// this runs, since it is quoted from there.
std::string Found::describe() const {
  std::string out;
  switch (k) {
    case K::Null: return "null";
    case K::Bool: return b ? "boolean `true`" : "boolean `false`";
    case K::Uint:
      out = "integer `";
      append_u64(u, out);
      out += '`';
      return out;
    case K::Int:
      out = "integer `";
      append_i64(i, out);
      out += '`';
      return out;
    case K::Float:
      out = "floating point `";
      write_double(f, FloatText::Message, out);
      out += '`';
      return out;
    case K::Str:
      out = "string ";
      // Strings get no backticks, unlike the numeric kinds; debug_quote writes the quoted form, as
      // in string "a".
      debug_quote(s, out);
      return out;
    case K::Seq: return "sequence";
    case K::Map: return "map";
  }
  return "unknown";
}

// An empty list falls into the else branch and gives just "one of ", which is why the callers
// below test for empty first; three names give "one of `a`, `b`, `c`".
std::string name_list(Names names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

Error Error::missing_field(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return Error(std::move(m));
}

Error Error::duplicate_field(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return Error(std::move(m));
}

// With names a and b, key x gives "unknown field `x`, expected `a` or `b`"; with none it says
// there are no fields.
Error Error::unknown_field(std::string_view key, Names expected) {
  std::string m = "unknown field `";
  m += key;
  if (expected.empty()) {
    m += "`, there are no fields";
  } else {
    m += "`, expected ";
    m += name_list(expected);
  }
  return Error(std::move(m));
}

Error Error::unknown_variant(std::string_view name, Names expected) {
  std::string m = "unknown variant `";
  m += name;
  if (expected.empty()) {
    m += "`, there are no variants";
  } else {
    m += "`, expected ";
    m += name_list(expected);
  }
  return Error(std::move(m));
}

// invalid_type and invalid_value differ only in the prefix; Found::uint(5) with "a string" gives
// "invalid type: integer `5`, expected a string".
Error Error::invalid_type(const Found& found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found.describe();
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}

Error Error::invalid_value(const Found& found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found.describe();
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}

Error Error::invalid_length(std::uint64_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(n, m);
  m += ", expected ";
  m += expected;
  return Error(std::move(m));
}

Error Error::wire_scalar(std::string_view detail) {
  std::string m = "wire scalar rejected: ";
  m += detail;
  return Error(std::move(m));
}

// The position is set here at creation, so a later locate() call on this error changes nothing.
Error Error::syntax(Syntax s, Pos p) {
  Error e{std::string(syntax_text(s))};
  e.pos_ = p;
  return e;
}

std::string Error::text() const {
  if (!pos_) return msg_;
  std::string out = msg_;
  out += " at line ";
  append_u64(pos_->line, out);
  out += " column ";
  append_u64(pos_->column, out);
  return out;
}

}  // namespace kernel::json
