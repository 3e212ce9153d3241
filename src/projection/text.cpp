/*
 * Shared member writers for JSON objects assembled by hand, all appending to the one buffer an
 * ObjectText refers to. Each member goes through write_json_key, which decides the comma from the
 * object's first_ flag, then the value is appended to the same buffer. The id helpers differ only
 * in the fixed key they pass to write_string_field.
 */
#include "projection/text.hpp"

#include "json/write.hpp"
#include "wire/numeric.hpp"

namespace kernel::projection {

void write_json_key(ObjectText& obj, std::string_view key) {
  // first_ starts true, so only the first member goes without a comma: keys a then b give
  // {"a":…,"b":…}.
  if (!obj.first_) obj.out_ += ',';
  obj.first_ = false;
  json::write_json_string(key, obj.out_);
  obj.out_ += ':';
}

void write_string_field(ObjectText& obj, std::string_view key, std::string_view text) {
  write_json_key(obj, key);
  json::write_json_string(text, obj.out());
}

void write_workflow_id_field(ObjectText& obj, std::string_view id) { write_string_field(obj, "workflow_id", id); }
void write_call_id_field(ObjectText& obj, std::string_view id) { write_string_field(obj, "call_id", id); }
void write_task_id_field(ObjectText& obj, std::string_view id) { write_string_field(obj, "task_id", id); }
void write_causation_input_id_field(ObjectText& obj, std::string_view id) {
  write_string_field(obj, "causation_input_id", id);
}
void write_handle_id_field(ObjectText& obj, std::string_view id) { write_string_field(obj, "handle_id", id); }
void write_attempt_id_field(ObjectText& obj, std::string_view id) { write_string_field(obj, "attempt_id", id); }

void write_optional_string_field(ObjectText& obj, std::string_view key, const std::optional<std::string>& text) {
  write_json_key(obj, key);
  if (text)
    json::write_json_string(*text, obj.out());
  else
    obj.out() += "null";
}

// Writes into out with no ObjectText or key, so the caller puts it after a key; an empty vector
// gives [].
void write_string_list(const std::vector<std::string>& items, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(items[i], out);
  }
  out += ']';
}

void write_decimal_u64(std::uint64_t v, std::string& out) { wire::write_decimal_u64(v, out); }

}  // namespace kernel::projection
