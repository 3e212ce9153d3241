/*
 * Checks `lineage_cycles` against a plain recursive reference search, and checks
 * `validate_evolution_request` on well-formed, malformed, deeply nested and randomly damaged
 * request texts. The reference search, `literal_cycle`, restarts from every version with fresh
 * path and finished sets, so its answers are independent of one another. The random graph test
 * compares the two searches on small graphs, and the chain test checks results on a chain far
 * deeper than a usual call stack. The request tests compare `answer` strings, which fold success
 * and error into one value.
 */
#include "evolution/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

namespace kernel::evolution {
namespace {

// Builds a distinct digest per integer: "%064x" zero-pads `i` to 64 lowercase hex digits, so 5
// becomes 63 zeros followed by "5". `value()` expects the parse to succeed.
ContentDigest dig(unsigned i) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", i);
  return ContentDigest::parse(std::string("sha256:") + hex).value();
}

// The search as first described: a fresh depth-first search from every version, with a
// path set and a finished set, each digest resolving to the last version holding it.
bool literal_cycle(const std::string& start, const std::unordered_map<std::string, const ArtifactVersion*>& last,
                   std::set<std::string>& path, std::set<std::string>& done) {
  // A finished digest counts as cycle-free. This holds because a true result returns straight up
  // and ends the whole search, so only cycle-free digests stay in `done`.
  if (done.count(start)) return false;
  // Reaching a digest that is already on the current path closes a cycle.
  if (!path.insert(start).second) return true;
  bool found = false;
  // A digest that no version holds has no parents and is a leaf.
  auto it = last.find(start);
  if (it != last.end())
    for (const ContentDigest& p : it->second->manifest.parents)
      if (literal_cycle(p.str(), last, path, done)) {
        found = true;
        break;
      }
  // Leaving the path before marking the digest done keeps `path` equal to the current recursion
  // stack.
  path.erase(start);
  done.insert(start);
  return found;
}

// Each round draws 1 to 7 versions. Digests come from n+1 values, so repeats occur, and parents
// come from n+2 values, so some parents name no version.
TEST(LineageCycles, MatchesTheRestartSearchOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    unsigned n = 1 + rng() % 7;
    std::vector<ArtifactVersion> versions(n);
    for (auto& v : versions) {
      v.digest = dig(rng() % (n + 1));  // repeated digests happen
      unsigned parents = rng() % 4;
      for (unsigned k = 0; k < parents; ++k) v.manifest.parents.push_back(dig(rng() % (n + 2)));  // some missing
    }
    std::unordered_map<std::string, const ArtifactVersion*> last;
    // A later version with the same digest overwrites an earlier one, which gives the "last
    // version holding it" rule that `lineage_cycles` uses.
    for (const auto& v : versions) last[v.digest.str()] = &v;
    std::vector<bool> got = lineage_cycles(versions);
    for (unsigned i = 0; i < n; ++i) {
      std::set<std::string> path, done;
      EXPECT_EQ(got[i], literal_cycle(versions[i].digest.str(), last, path, done)) << "round " << round << " version " << i;
    }
  }
}

// Each version parents the previous one, so a chain 100000 deep has no cycle and every entry must
// be false.
TEST(LineageCycles, LongChainsNeedNoDeepStack) {
  const unsigned n = 100000;
  std::vector<ArtifactVersion> versions(n);
  for (unsigned i = 0; i < n; ++i) {
    versions[i].digest = dig(i);
    if (i) versions[i].manifest.parents.push_back(dig(i - 1));
  }
  std::vector<bool> got = lineage_cycles(versions);
  EXPECT_EQ(std::count(got.begin(), got.end(), true), 0);
  // With version 0 now parented by the last version, all n versions lie on one loop, so every
  // entry must be true.
  versions[0].manifest.parents.push_back(dig(n - 1));  // closes the loop: every version is on it
  got = lineage_cycles(versions);
  EXPECT_EQ(std::count(got.begin(), got.end(), true), static_cast<long>(n));
}

// Errors gain a leading "!", so one string comparison covers both outcomes.
std::string answer(std::string_view request) {
  auto r = validate_evolution_request(request);
  return r.ok() ? r.value() : "!" + r.error();
}

TEST(EvolutionRequest, FormsAndRefusals) {
  const std::string pass = "{\"schema\":\"evolution-report/v1\",\"verdict\":\"pass\",\"violations\":[]}";
  const std::string empty = "{\"artifacts\":[],\"artifact_sets\":[],\"proposals\":[],\"evaluations\":[],\"facts\":[],"
                            "\"decisions\":[],\"activations\":[]}";
  struct Case {
    std::string in, out;
  } cases[] = {
      {empty, pass},
      {" [[],[],[],[],[],[],[]] \n", pass},
      {"{\"x\":{\"y\":[1,2]}," + empty.substr(1), pass},
      {"", "!invalid evolution bundle: EOF while parsing a value at line 1 column 0"},
      {"{}", "!invalid evolution bundle: missing field `artifacts` at line 1 column 2"},
      {"{\"artifacts\":[],\"artifact_sets\":[],\"proposals\":[],\"evaluations\":[],\"decisions\":[]}",
       "!invalid evolution bundle: missing field `facts` at line 1 column 82"},
      {"{\"facts\":[],\"facts\":[]}", "!invalid evolution bundle: duplicate field `facts` at line 1 column 19"},
      {"[[],[],[],[],[],[]]", "!invalid evolution bundle: invalid length 6, expected struct EvolutionBundle with 7 elements at line 1 column 19"},
      {"[[],[],[],[],[],[],[],[]]", "!invalid evolution bundle: trailing characters at line 1 column 22"},
      {"\"bundle\"", "!invalid evolution bundle: invalid type: string \"bundle\", expected struct EvolutionBundle at line 1 column 8"},
      {empty + " {}", "!invalid evolution bundle: trailing characters at line 1 column 112"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.in), c.out) << c.in;
}

// `nested(k)` puts k bracket levels inside the bundle's level 1. With k of 126 the text reaches
// level 127 and is read, failing only on the missing field; with k of 127 it reaches level 128 and
// is refused.
TEST(EvolutionRequest, NestingCountsTheWholeRequest) {
  // The bundle is level 1; a dropped member nested to level 127 is read, 128 is refused.
  auto nested = [](int levels) { return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  EXPECT_EQ(answer(nested(126)), "!invalid evolution bundle: missing field `artifacts` at line 1 column 258");
  EXPECT_EQ(answer(nested(127)), "!invalid evolution bundle: recursion limit exceeded at line 1 column 132");
  // A million unclosed brackets gets the same refusal at the same column, so reading stops at the
  // limit.
  std::string deep = "{\"x\":" + std::string(1000000, '[');
  EXPECT_EQ(answer(deep), "!invalid evolution bundle: recursion limit exceeded at line 1 column 132");
}

TEST(EvolutionRequest, HostileTextsNeverCrash) {
  std::string a = "\"sha256:" + std::string(64, 'a') + "\"";
  std::string doc = "{\"artifacts\":[{\"digest\":" + a + ",\"manifest\":[\"skill\"," + a + ",[" + a + "]," + a +
                    ",\"s\"]}],\"artifact_sets\":[[" + a + ",[[\"skill\"," + a + "]]]],\"proposals\":[],"
                    "\"evaluations\":[],\"facts\":[[" + a + "," + a + ",[[\"m\",\"\",\"1\",true]],[[\"g\",true,false]],true]],"
                    "\"decisions\":[[" + a + "," + a + ",[]," + a + ",\"promote\"," + a + "]],\"activations\":[]}";
  // Holds only the prefix, so the test needs a valid bundle whose verdict is fail, whatever its
  // violations are.
  ASSERT_EQ(answer(doc).rfind("{\"schema\":\"evolution-report/v1\",\"verdict\":\"fail\"", 0), 0u);
  std::mt19937 rng(3);
  static constexpr std::string_view bytes = "[]{}\",:0-.e \\ntf\x80\xff";
  // Every prefix is tried, from empty to whole; results are discarded, so only the absence of a
  // crash is checked.
  for (std::size_t i = 0; i <= doc.size(); ++i) (void)answer(doc.substr(0, i));
  for (int n = 0; n < 2000; ++n) {
    std::string s = doc;
    // Three bytes per copy are replaced from a set of structural characters, an escape and the
    // non-ASCII bytes 0x80 and 0xff. Each answer must be either a report or the bundle error.
    for (int k = 0; k < 3; ++k) s[rng() % s.size()] = bytes[rng() % bytes.size()];
    std::string out = answer(s);
    EXPECT_TRUE(out.rfind("{\"schema\"", 0) == 0 || out.rfind("!invalid evolution bundle: ", 0) == 0) << out;
  }
}

}  // namespace
}  // namespace kernel::evolution
