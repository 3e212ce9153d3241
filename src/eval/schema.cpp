// The JSON Schema of the judge's reply.
#include <initializer_list>
#include <string>
#include <vector>

#include "eval/harness.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kernel::eval {
namespace {

using json::Builder;
using json::Member;
using json::Node;

// Tree maps come out in byte order of their keys, whatever order they are listed in.
Node object(Builder& b, std::initializer_list<Member> members) { return b.map({members.begin(), members.size()}); }

// Builds a JSON array of the given strings in the listed order; arrays keep their order, unlike
// maps, which is why the required lists read in the order given here.
Node strings(Builder& b, std::initializer_list<std::string_view> items) {
  std::vector<Node> nodes;
  for (std::string_view s : items) nodes.push_back(b.str(s));
  return b.seq(nodes);
}

Node typed(Builder& b, std::string_view type) { return object(b, {{"type", b.str(type)}}); }

// Type plus description; in the written text description comes first, since keys sort by bytes.
Node described(Builder& b, std::string_view type, std::string_view description) {
  return object(b, {{"type", b.str(type)}, {"description", b.str(description)}});
}

// A number between 0.0 and 1.0; the bounds are floats so they are written with a fraction.
Node unit_number(Builder& b) {
  return object(b, {{"type", b.str("number")}, {"minimum", b.real(0.0)}, {"maximum", b.real(1.0)}});
}

// Schema for one details element: all four members are required, and the score is limited to the
// unit range.
Node criterion_schema(Builder& b) {
  return object(b, {
                       {"type", b.str("object")},
                       {"properties", object(b, {
                                                    {"criterion", typed(b, "string")},
                                                    {"passed", typed(b, "boolean")},
                                                    {"score", unit_number(b)},
                                                    {"feedback", typed(b, "string")},
                                                })},
                       {"required", strings(b, {"criterion", "passed", "score", "feedback"})},
                   });
}

// Schema for the skill object; when_to_use is the only optional member, matching parse_verdict's
// skill reader, which drops a skill lacking a string name, description or content.
Node skill_schema(Builder& b) {
  return object(b, {
                       {"type", b.str("object")},
                       {"description", b.str("optional reusable skill distilled from a passing run")},
                       {"properties", object(b, {
                                                    {"name", described(b, "string", "snake_case")},
                                                    {"description", typed(b, "string")},
                                                    {"when_to_use", typed(b, "string")},
                                                    {"content", described(b, "string", "markdown body, no frontmatter")},
                                                })},
                       {"required", strings(b, {"name", "description", "content"})},
                   });
}

}  // namespace

// Builds the reply schema tree and writes it compactly; with the flag the root properties gain a
// skill member.
std::string verdict_output_schema(bool extract_skill_on_pass) {
  Builder b;
  // The listed order doesn't matter: the map sorts these by key, so the text runs details,
  // feedback, overall_score, passed.
  std::vector<Member> properties = {
      {"passed", described(b, "boolean", "true iff all [required] criteria pass")},
      {"overall_score", unit_number(b)},
      {"feedback", described(b, "string", "concise summary; on fail, what to fix next attempt")},
      {"details", object(b, {{"type", b.str("array")}, {"items", criterion_schema(b)}})},
  };
  // Appended last, and "skill" also sorts after "passed", so it ends up the final root property.
  if (extract_skill_on_pass) properties.push_back({"skill", skill_schema(b)});
  // Only passed, overall_score and feedback are required; details and skill may be left out of a
  // reply.
  Node root = object(b, {
                            {"type", b.str("object")},
                            {"properties", b.map(properties)},
                            {"required", strings(b, {"passed", "overall_score", "feedback"})},
                        });
  std::string out;
  json::write_compact(root, out);
  return out;
}

}  // namespace kernel::eval
