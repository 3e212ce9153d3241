// The strict JSON text reader.
//
// One pass over UTF-8 text, positions kept as a byte offset and turned into
// " at line L column C" only when an error is positioned. Containers opened through the
// reader count toward the nesting limit (127 levels read, the 128th refused). `read` takes
// a fast path first: a descent bounded by that limit that only tells whether the value is
// well formed; when it is not, the value is read again by the general walk, which is
// iterative and reports the refusal with its position. So no input can exhaust the
// stack, and positions are computed only once an error is found. `skip_value` checks
// syntax without the nesting limit, for members a record ignores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace kernel::json {

inline constexpr std::uint32_t kMaxNesting = 127;

enum class Form : std::uint8_t {
  Tree,     // keys held once (last wins), members in byte order
  Content,  // members as written, repeated keys kept
};

class Reader {
 public:
  Reader(std::string_view text, Arena& arena) : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), arena_(arena) {}

  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  Pos pos_at(std::size_t p) const;
  Pos pos() const { return pos_at(offset()); }
  // Positions an error that has none yet at the cursor.
  void locate(Error& e) const {
    if (!e.located()) e.locate(pos());
  }
  Arena& arena() { return arena_; }

  // Skips whitespace; the next byte, or '\0' at the end of the text.
  char peek() {
    skip_ws();
    return cur_ < end_ ? *cur_ : '\0';
  }
  bool at_end() {
    skip_ws();
    return cur_ >= end_;
  }
  std::uint32_t depth() const { return depth_; }

  // Reads one scalar. At '[' or '{' it returns Seq or Map and consumes nothing.
  Res<Found> scalar();
  // Reads a JSON string at the cursor (after whitespace); anything else is "expected value"
  // or EOF. Use `scalar()` when the kind is not known.
  Res<std::string_view> string();
  Res<void> null_literal();

  // Containers. `open()` consumes '[' or '{' (the caller peeked which) and counts a level.
  Res<void> open();
  // Before each element: true when a value follows, false when ']' was consumed.
  Res<bool> next_element(bool first);
  // Before each member: true with the unescaped key read (the ':' not yet), false when '}'
  // was consumed.
  Res<bool> next_key(bool first, std::string_view& key);
  Res<void> colon();
  // After the last field of a record in array form: ']' closes it; a surplus element is
  // "trailing characters" ("trailing comma" for ",]").
  Res<void> end_record_array();

  Res<void> skip_value();               // syntax-checked; nesting limited only when set below
  // Makes skipped values count toward the nesting limit too, for callers whose budget
  // covers the whole text, dropped members included.
  void limit_skipped(bool on) { limit_skipped_ = on; }
  Res<Node> read(Form form);            // one whole value into the arena
  Res<void> finish();                   // only whitespace may follow

 private:
  template <class Sink>
  Res<Node> walk(Sink& sink, bool limited);
  Res<std::string_view> parse_string();  // cursor on the opening quote
  Res<std::string_view> unescape_from(const char* start);  // cursor on the first backslash
  // The fast path of `read`: the cursor past the value, or nullptr when the value is
  // refused (the caller then reads it again through `walk` for the error).
  const char* fast_value(const char* p, Node& out, std::uint32_t room, bool tree);
  const char* fast_string(const char* p, std::string_view& out);
  const char* fast_string_rest(const char* start, const char* p, std::string_view& out);
  const char* fast_number(const char* p, Node& out);
  const char* fast_array(const char* p, Node& out, std::uint32_t room, bool tree);
  const char* fast_object(const char* p, Node& out, std::uint32_t room, bool tree);
  Res<Node> parse_number();
  Res<void> parse_literal(std::string_view word);
  Error err_at(Syntax s, const char* offending) const;
  Error err_eof(Syntax s) const;
  Error err_here(Syntax s) const;  // at the cursor, which is past the offending text
  void skip_ws() {
    // Most calls meet no whitespace at all: one comparison (every whitespace byte is at
    // most ' ').
    if (cur_ < end_ && static_cast<unsigned char>(*cur_) > ' ') return;
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
  }

  const char* begin_;
  const char* cur_;
  const char* end_;
  Arena& arena_;
  std::uint32_t depth_ = 0;
  bool limit_skipped_ = false;
  std::vector<Node> items_;
  std::vector<Member> members_;
  struct Frame {  // an open container of `walk`
    bool is_map;
    std::size_t start;
    std::string_view key;
  };
  std::vector<Frame> frames_;
  std::vector<bool> skips_;
  std::unique_ptr<char[]> scratch_;  // unescaped strings are built here
  std::size_t scratch_cap_ = 0;
  // Growable stacks of the fast path: the elements and members of its open containers.
  // A member carries the first eight bytes of its key, big-endian, to order keys mostly
  // without touching their bytes.
  template <class T>
  struct Pile {
    std::unique_ptr<T[]> data;
    std::size_t size = 0;
    std::size_t cap = 0;
    void grow();
    void push(const T& v) {
      if (size == cap) grow();
      data[size++] = v;
    }
    T& add() {
      if (size == cap) grow();
      return data[size++];
    }
  };
  struct Keyed {
    std::uint64_t prefix;
    Member m;
  };
  Pile<Node> fast_items_;
  Pile<Keyed> fast_members_;
};

// Parses a whole text as one value (nothing but whitespace may follow).
Res<Node> parse(std::string_view text, Arena& arena, Form form = Form::Tree);
// Parses into an owned tree; the text is copied into its arena.
Res<Json> parse_json(std::string_view text);

}  // namespace kernel::json
