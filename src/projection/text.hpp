// The small writers every hand-written JSON text writer of the driver output shares.
//
// These texts are read by the host, never digested: no whitespace, members in the
// record's declaration order, strings escaped as the canonical writer escapes them,
// u64 quantities that travel as decimal strings written through `write_decimal_u64`.
// The declared records write themselves through the decode framework (`json::write_json`);
// these helpers serve the writers that assemble an object by hand.
//
// Writing into memory cannot fail, so none of these writers has an error path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::projection {

// An object under construction: the output buffer and whether a member was written.
class ObjectText {
 public:
  // Appends "{".
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  // Appends "}".
  void close() { out_ += '}'; }
  std::string& out() { return out_; }
  bool empty() const { return first_; }

 private:
  friend void write_json_key(ObjectText& obj, std::string_view key);
  std::string& out_;
  bool first_ = true;
};

// Writes "," unless this is the object's first member, then the key and ":".
void write_json_key(ObjectText& obj, std::string_view key);

// One member holding a string: the key, then the text as a JSON string.
void write_string_field(ObjectText& obj, std::string_view key, std::string_view text);
void write_workflow_id_field(ObjectText& obj, std::string_view id);
void write_call_id_field(ObjectText& obj, std::string_view id);
void write_task_id_field(ObjectText& obj, std::string_view id);
void write_causation_input_id_field(ObjectText& obj, std::string_view id);
void write_handle_id_field(ObjectText& obj, std::string_view id);
void write_attempt_id_field(ObjectText& obj, std::string_view id);

// The key, then the string, or null when it is absent.
void write_optional_string_field(ObjectText& obj, std::string_view key, const std::optional<std::string>& text);

// A bare list of strings: "[", the strings separated by ",", "]".
void write_string_list(const std::vector<std::string>& items, std::string& out);

// A bare u64 as a JSON string of its decimal digits ("0" for zero).
void write_decimal_u64(std::uint64_t v, std::string& out);

}  // namespace kernel::projection
