// An immutable string behind a shared pointer: copying costs one reference count, so a
// text that many records hold (a context entry's id, in the entry lists and selections of
// every step that carries the message) is stored once. Compared by value. A
// default-constructed one reads as the empty string without allocating.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kernel::base {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
  SharedString(const char* s) : SharedString(std::string(s)) {}
  explicit SharedString(std::string_view s) : SharedString(std::string(s)) {}

  const std::string& str() const { return p_ ? *p_ : empty_string(); }
  operator const std::string&() const { return str(); }
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }

  friend bool operator==(const SharedString& a, const SharedString& b) { return a.p_ == b.p_ || a.str() == b.str(); }
  friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_string() {
    static const std::string v;
    return v;
  }
  std::shared_ptr<const std::string> p_;
};

}  // namespace kernel::base
