/*
 * Turns chat messages and raw text into forms used for matching. message_plain_text flattens one
 * message into a single space-joined string, and lower_text lowercases UTF-8 text. word_set and
 * term_set split text into sets of lowercase tokens and add character bigrams for runs that hold
 * CJK ideographs. Both of these scan through for_each_char, which reads undecodable bytes as
 * U+FFFD so malformed input is still walked to its end. trim_unicode_space strips Unicode white
 * space from both ends and returns a view without copying.
 */
#include "context/text.hpp"

#include <cstring>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"

namespace kernel::context {

using types::ContentPart;
using types::DurableSource;

namespace {

// Hiragana, katakana and hangul lie outside these ranges, so runs made only of them get no
// bigrams.
bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

// OR-ing with 0x20 folds an ASCII capital to its lowercase letter, so one range test covers both
// cases; for example, 'Q' (0x51) | 0x20 gives 'q'.
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  // The 0xAA and 0xB2 lower bounds mean a non-ASCII code point below them is never a word
  // character, without consulting the Unicode tables.
  return (c >= 0xAA && base::is_alphabetic(c)) || (c >= 0xB2 && base::is_numeric(c));
}

// Decodes the characters of a text; a byte that does not start a valid character is
// read as U+FFFD so that hostile bytes never stop a scan.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      f(static_cast<char32_t>(c));
      ++i;
      continue;
    }
    const base::Utf8Char d = base::decode_utf8(text, i);
    if (d.status == base::Utf8Char::Ok) {
      f(d.cp);
      i += d.length;
    } else {
      f(U'\uFFFD');
      // Moving ahead at least one byte keeps the scan going even when the decoder reports a length
      // of zero.
      i += d.length ? d.length : 1;
    }
  }
}

void append_chars(const std::u32string& chars, std::size_t from, std::size_t to, std::string& out) {
  for (std::size_t i = from; i < to; ++i) base::append_utf8(chars[i], out);
}

// Inserts the run itself and, when it holds a CJK ideograph, its character bigrams.
void insert_with_bigrams(const std::u32string& run, std::set<std::string>& out) {
  std::string whole;
  append_chars(run, 0, run.size(), whole);
  out.insert(std::move(whole));
  bool cjk = false;
  for (char32_t c : run) cjk = cjk || is_cjk(c);
  // A run of a single character adds no bigrams; for example, a run of three ideographs ABC
  // inserts ABC, AB and BC.
  if (!cjk || run.size() < 2) return;
  for (std::size_t i = 0; i + 1 < run.size(); ++i) {
    std::string pair;
    append_chars(run, i, i + 2, pair);
    out.insert(std::move(pair));
  }
}

}  // namespace

// Pieces follow content order (images only when their source is a URL), then each tool call adds
// its name and its compact JSON arguments. One space goes between pieces, even empty ones, so "hi"
// plus a call f with {} gives "hi f {}".
std::string message_plain_text(const types::CoreMessage& message) {
  std::vector<std::string_view> pieces;
  if (const auto* text = std::get_if<std::string>(&message.content.v)) {
    pieces.push_back(*text);
  } else {
    for (const ContentPart& p : std::get<std::vector<ContentPart>>(message.content.v)) {
      if (const auto* t = std::get_if<ContentPart::Text>(&p.v)) {
        pieces.push_back(t->text);
      } else if (const auto* img = std::get_if<ContentPart::Image>(&p.v)) {
        if (const auto* url = std::get_if<DurableSource::Url>(&img->source.v)) pieces.push_back(url->url);
      } else if (const auto* r = std::get_if<ContentPart::ToolResult>(&p.v)) {
        pieces.push_back(r->output);
      }
    }
  }
  std::string out;
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) out += ' ';
    first = false;
    out += piece;
  };
  for (std::string_view p : pieces) add(p);
  for (const types::ToolCall& c : message.tool_calls) {
    add(c.name);
    std::string args;
    json::write_compact(c.arguments.root(), args);
    add(args);
  }
  return out;
}

std::string lower_text(std::string_view text) {
  // out starts at the input's length because most characters keep their byte length; o is the
  // write position.
  std::string out(text.size(), '\0');
  std::size_t o = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const base::Utf8Char d = base::decode_utf8(text, i);
    // An invalid sequence keeps U+FFFD with n = 1, so it is replaced by that character's encoding.
    char32_t buf[3] = {U'\uFFFD', 0, 0};
    std::size_t n = 1;
    if (d.status == base::Utf8Char::Ok) {
      n = base::lower_case(d.cp, buf);
      if (n == 1 && buf[0] == d.cp) {  // unchanged: copy its bytes
        std::memcpy(out.data() + o, text.data() + i, d.length);
        o += d.length;
        i += d.length;
        continue;
      }
    }
    i += d.length ? d.length : 1;
    std::string enc;
    for (std::size_t k = 0; k < n; ++k) base::append_utf8(buf[k], enc);
    // When lowering makes the bytes longer, out grows to fit this piece plus all the remaining
    // input, so later copied bytes still fit.
    if (o + enc.size() > out.size()) out.resize(o + enc.size() + (text.size() - i));
    std::memcpy(out.data() + o, enc.data(), enc.size());
    o += enc.size();
  }
  // Cuts off the unused tail, which remains when lowering made the text shorter.
  out.resize(o);
  return out;
}

// A word is a maximal run of word characters, and each code point is lowercased, possibly into
// several, before insertion; for example, "Hello, World" gives {"hello", "world"}.
std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> out;
  std::u32string word;
  auto finish = [&] {
    if (word.empty()) return;
    std::u32string lowered;
    for (char32_t c : word) {
      char32_t buf[3];
      const std::size_t n = base::lower_case(c, buf);
      lowered.append(buf, n);
    }
    insert_with_bigrams(lowered, out);
    word.clear();
  };
  for_each_char(text, [&](char32_t c) {
    if (is_word_char(c))
      word.push_back(c);
    else
      finish();
  });
  finish();
  return out;
}

// Unlike word_set, ASCII runs also keep '-', '.', '/', ':' and '_', and they are emitted only when
// at least two characters long. Non-ASCII letters and digits form separate runs, so "See v1.2/api"
// emits "see" and "v1.2/api", and "café" emits "caf" and "é".
void for_each_term(std::string_view text, const std::function<void(std::string_view)>& emit) {
  std::string ascii;
  std::u32string run;
  // scratch is reused for every non-ASCII term, so a view passed to emit is only valid until the
  // next call.
  std::string scratch;
  auto end_ascii = [&] {
    if (ascii.size() >= 2) emit(ascii);
    ascii.clear();
  };
  auto close_run = [&] {
    if (run.empty()) return;
    scratch.clear();
    append_chars(run, 0, run.size(), scratch);
    emit(scratch);
    bool cjk = false;
    for (char32_t c : run) cjk = cjk || is_cjk(c);
    if (cjk && run.size() >= 2) {
      for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        scratch.clear();
        append_chars(run, i, i + 2, scratch);
        emit(scratch);
      }
    }
    run.clear();
  };
  auto one = [&](char32_t c) {
    if (c < 0x80 && (is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_')) {
      close_run();
      ascii += static_cast<char>(c);
    } else if ((c >= 0xAA && base::is_alphabetic(c)) || (c >= 0xB2 && base::is_numeric(c))) {
      end_ascii();
      run.push_back(c);
    } else {
      end_ascii();
      close_run();
    }
  };
  for_each_char(text, [&](char32_t c) {
    if (c < 0x80) {
      // ASCII is lowercased inline; any other character goes through lower_case, and each of its
      // up to three outputs is classified separately.
      one(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return;
    }
    char32_t buf[3];
    const std::size_t n = base::lower_case(c, buf);
    for (std::size_t i = 0; i < n; ++i) one(buf[i]);
  });
  end_ascii();
  close_run();
}

std::set<std::string> term_set(std::string_view text) {
  std::set<std::string> out;
  // Each view is copied into a string because the buffer behind it is overwritten by the next
  // term.
  for_each_term(text, [&](std::string_view t) {
    out.insert(std::string(t));
  });
  return out;
}

// Returns a view into text. The leading scan stops at the first invalid or non-space character.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const base::Utf8Char d = base::decode_utf8(text, b);
    if (d.status != base::Utf8Char::Ok || !base::is_white_space(d.cp)) break;
    b += d.length;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Steps back to the start of the last character. Trimming stops if that character is invalid,
    // does not end exactly at e, or is not white space.
    std::size_t s = e - 1;
    while (s > b && !base::is_utf8_boundary(text, s)) --s;
    const base::Utf8Char d = base::decode_utf8(text, s);
    if (d.status != base::Utf8Char::Ok || s + d.length != e || !base::is_white_space(d.cp)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

}  // namespace kernel::context
