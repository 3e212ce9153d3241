// The rendered context of a provider call, read from buffered content and written back.
#include "context/rendered_context.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::context {
namespace {

using types::testing::check_content;

// Each pair gives an input and its expected canonical output; expected values starting with "!"
// are the expected error. The array form is positional in field order: it may be shorter than five
// elements (["s"] fills system_stable only) but never longer. Explicit null reads as absent for
// the optional fields but is refused for a string or a list. frozen_prefix_len must be an integer
// that fits u32.
TEST(RenderedContext, FormsDefaultsAndRefusals) {
  check_content<RenderedContext>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["s"])", R"({"system_stable":"s"})"},
      {R"({"state_turn":null,"frozen_prefix_len":null})", "{}"},
      {R"({"frozen_prefix_len":0})", R"({"frozen_prefix_len":0})"},
      {R"({"frozen_prefix_len":9,"turns":[]})", R"({"frozen_prefix_len":9})"},
      {R"(["s","k",[["user","hi"]],["system","state"],1])",
       R"({"system_stable":"s","system_knowledge":"k","turns":[{"role":"user","content":"hi"}],"state_turn":{"role":"system","content":"state"},"frozen_prefix_len":1})"},
      {R"(["s","k",[],null,null,1])", "!invalid length 6, expected 5 elements in sequence"},
      {R"({"turns":null})", "!invalid type: null, expected a sequence"},
      {R"({"system_stable":null})", "!invalid type: null, expected a string"},
      {R"({"frozen_prefix_len":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"frozen_prefix_len":1.0})", "!invalid type: floating point `1.0`, expected u32"},
      {R"({"turns":[{"role":"user"}]})", "!missing field `content`"},
      {R"({"state_turn":null,"state_turn":null})", "!duplicate field `state_turn`"},
      {R"({"system":""})",
       "!unknown field `system`, expected one of `system_stable`, `system_knowledge`, `turns`, `state_turn`, `frozen_prefix_len`"},
      {"5", "!invalid type: integer `5`, expected struct RenderedContext"},
  });
}

TEST(RenderedContext, CanonicalFormLeavesOutWhatCarriesNothing) {
  RenderedContext r;
  // A default record writes as {}.
  EXPECT_EQ(json::canonical_bytes(r).value(), "{}");
  // A present zero is still written, since only absence is left out. The keys come out with
  // frozen_prefix_len before system_knowledge, not in declaration order.
  r.frozen_prefix_len = 0;
  r.system_knowledge = "k";
  EXPECT_EQ(json::canonical_bytes(r).value(), R"({"frozen_prefix_len":0,"system_knowledge":"k"})");
}

}  // namespace
}  // namespace kernel::context
