#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "eval/harness.hpp"

namespace kernel::eval {
namespace {

std::string show(float x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// One line per verdict, so a table row states the whole expected result.
std::string render(const Verdict& v) {
  std::string out = std::string(v.passed ? "pass " : "fail ") + show(v.overall_score) + " [" + v.feedback + "]";
  for (const CriterionResult& c : v.details) {
    out += " {" + c.criterion + (c.passed ? " pass " : " fail ") + show(c.score) + " [" + c.feedback + "]}";
  }
  if (v.skill_candidate) {
    const SkillCandidate& s = *v.skill_candidate;
    out += " skill(" + s.name + "|" + s.description + "|" + (s.when_to_use ? *s.when_to_use : "None") + "|" +
           s.content + ")";
  }
  return out;
}

const std::string kDefaults = "fail 0 [No feedback provided.]";

struct Case {
  std::string reply;
  std::string want;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(render(parse_verdict(c->reply)), c->want) << c->reply;
}

TEST(ParseVerdict, CutsTheObjectOutOfTheReply) {
  const Case cases[] = {
      {R"({"passed":true,"overall_score":0.85,"feedback":"good"})", "pass 0.85 [good]"},
      {"Here is my verdict: {\"passed\": true} Hope that helps.", "pass 1 [No feedback provided.]"},
      {"```json\n{\"passed\": false, \"overall_score\": 0.25}\n```\n", "fail 0.25 [No feedback provided.]"},
      {" \r\n\t{\"passed\":true}\t\r\n ", "pass 1 [No feedback provided.]"},
      // Two objects, or a brace in the prose before the object: the cut text is not one value.
      {R"({"passed":true} {"passed":true})", kDefaults},
      {R"(Replace {placeholder} then: {"passed":true})", kDefaults},
      // No usable brace pair: the whole reply is parsed, and it is no object.
      {"true", kDefaults},
      {R"([true,1])", kDefaults},
      // An array around one object: the cut drops the brackets and leaves the object.
      {R"([{"passed":true}])", "pass 1 [No feedback provided.]"},
      {"", kDefaults},
      {"no json at all", kDefaults},
      {"} then {", kDefaults},
      {"null", kDefaults},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ParseVerdict, MalformedReplyGivesDefaults) {
  const Case cases[] = {
      {R"({"passed":true,"overall_score":0.9)", kDefaults},                        // truncated, no closing brace
      {R"({"passed":true,"details":[{"criterion":"a"})", kDefaults},               // truncated after an inner object
      {R"({"passed":true,})", kDefaults},                                          // trailing comma
      {R"({'passed':true})", kDefaults},                                           // single quotes
      {R"({"passed":true,"overall_score":NaN})", kDefaults},                       // NaN is no JSON
      {R"({"passed":true,"overall_score":Infinity})", kDefaults},
      {R"({"passed":true,"overall_score":1e400})", kDefaults},                     // beyond the double range
      {R"({"passed":true,"feedback":"\ud800"})", kDefaults},                       // lone surrogate escape
      {R"({"passed":true,"feedback":"a)" "\x01" R"("})", kDefaults},              // raw control character
      {R"({"passed":true,"overall_score":01})", kDefaults},                        // leading zero
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ParseVerdict, TypesAndDefaults) {
  const Case cases[] = {
      // `passed` counts only as a JSON boolean; the score default follows it.
      {R"({"passed":"true"})", kDefaults},
      {R"({"passed":1})", kDefaults},
      {R"({"passed":true,"overall_score":"0.5"})", "pass 1 [No feedback provided.]"},
      {R"({"passed":false,"overall_score":null})", kDefaults},
      // Scores are any number, never clamped; beyond the float range they are infinite.
      {R"({"overall_score":1.7})", "fail 1.7 [No feedback provided.]"},
      {R"({"passed":true,"overall_score":-2})", "pass -2 [No feedback provided.]"},
      {R"({"overall_score":85})", "fail 85 [No feedback provided.]"},
      {R"({"overall_score":1e39})", "fail inf [No feedback provided.]"},
      {R"({"overall_score":-1e39})", "fail -inf [No feedback provided.]"},
      {R"({"overall_score":123456789012345678901234567890})", "fail 1.2345679e+29 [No feedback provided.]"},
      {R"({"overall_score":-9223372036854775808})", "fail -9.223372e+18 [No feedback provided.]"},
      {R"({"overall_score":1e-50})", "fail 0 [No feedback provided.]"},
      {R"({"overall_score":-0})", "fail -0 [No feedback provided.]"},
      // Feedback: an empty string stays empty; any other type gives the default sentence.
      {R"({"feedback":""})", "fail 0 []"},
      {R"({"feedback":null})", kDefaults},
      {R"({"feedback":["a"]})", kDefaults},
      {R"({"feedback":"caf\u00e9\n\"ok\""})", "fail 0 [caf\xC3\xA9\n\"ok\"]"},
      // A repeated key keeps its last value; unknown keys are ignored.
      {R"({"passed":false,"passed":true,"extra":{"deep":[1,2]}})", "pass 1 [No feedback provided.]"},
      {"{}", kDefaults},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ParseVerdict, Details) {
  const Case cases[] = {
      {R"({"details":[{"criterion":"a","passed":true,"score":0.5,"feedback":"ok"},{"criterion":"b"}]})",
       "fail 0 [No feedback provided.] {a pass 0.5 [ok]} {b fail 0 []}"},
      // Elements without a string criterion are dropped; the others keep their order.
      {R"({"details":[{"passed":true},{"criterion":"x"},{"criterion":7},"s",null,[],{},{"criterion":"y"}]})",
       "fail 0 [No feedback provided.] {x fail 0 []} {y fail 0 []}"},
      // Each element's score defaults by its own `passed`.
      {R"({"details":[{"criterion":"a","passed":true},{"criterion":"b","passed":1,"score":"1"}]})",
       "fail 0 [No feedback provided.] {a pass 1 []} {b fail 0 []}"},
      {R"({"details":[{"criterion":"a","score":3,"feedback":5}]})", "fail 0 [No feedback provided.] {a fail 3 []}"},
      {R"({"details":{"criterion":"a"}})", kDefaults},
      {R"({"details":"a"})", kDefaults},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ParseVerdict, SkillCandidate) {
  const Case cases[] = {
      {R"({"passed":true,"skill":{"name":"n","description":"d","when_to_use":"w","content":"c"}})",
       "pass 1 [No feedback provided.] skill(n|d|w|c)"},
      // A failing verdict carries a skill too; description and content may be empty.
      {R"({"skill":{"name":"n","description":"","content":""}})", "fail 0 [No feedback provided.] skill(n||None|)"},
      {R"({"skill":{"name":"n","description":"d","content":"c","when_to_use":""}})",
       "fail 0 [No feedback provided.] skill(n|d|None|c)"},
      {R"({"skill":{"name":"n","description":"d","content":"c","when_to_use":3}})",
       "fail 0 [No feedback provided.] skill(n|d|None|c)"},
      {R"({"skill":{"name":"","description":"d","content":"c"}})", kDefaults},
      {R"({"skill":{"name":"n","description":1,"content":"c"}})", kDefaults},
      {R"({"skill":{"name":"n","description":"d"}})", kDefaults},
      {R"({"skill":{"name":"n","content":"c"}})", kDefaults},
      {R"({"skill":{}})", kDefaults},
      {R"({"skill":[{"name":"n","description":"d","content":"c"}]})", kDefaults},
      {R"({"skill":"n"})", kDefaults},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ParseVerdict, NestingBudget) {
  // The root object is one level; 126 more arrays inside it are read, one more is not.
  auto nested = [](int arrays) {
    return R"({"passed":true,"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  EXPECT_TRUE(parse_verdict(nested(126)).passed);
  EXPECT_FALSE(parse_verdict(nested(127)).passed);
  // Far deeper input is refused without exhausting the stack.
  EXPECT_EQ(render(parse_verdict(std::string(1000000, '[') + "{}")), kDefaults);
  EXPECT_EQ(render(parse_verdict("{\"a\":" + std::string(1000000, '{') + std::string(1000000, '}'))), kDefaults);
}

TEST(ParseVerdict, ArbitraryBytesNeverFail) {
  // Invalid UTF-8 and NUL bytes, inside and outside strings.
  const std::string replies[] = {
      std::string("{\"feedback\":\"\xFF\xFE\"}"),
      std::string("{\"passed\":true}\0trailing", 24),
      std::string("\xC3{\"passed\":true}\xC3"),
      std::string("{\"feedback\":\"\xE2\x80\"}"),
  };
  for (const std::string& r : replies) {
    Verdict v = parse_verdict(r);
    EXPECT_TRUE(v.details.empty());
  }
  EXPECT_TRUE(parse_verdict(std::string("\xC3{\"passed\":true}\xC3")).passed);
}

}  // namespace
}  // namespace kernel::eval
