// evolution_validate_json on bundles of 1,000 and 10,000 chained artifact versions (each
// version's parent is the one before), against parsing the same text into a value tree
// plus SHA-256 of the text, in the same run (target: 4x at both sizes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/sha256.hpp"
#include "evolution/validate.hpp"
#include "json/reader.hpp"
#include "timing.hpp"

namespace {

using bench_timing::best_of;
using bench_timing::Clock;
using bench_timing::since;

// Formats n as 64 zero-padded hex digits after "sha256:", so each string is a well-formed digest.
// The buffer of 72 holds the 7 prefix bytes, 64 digits and the terminator; fixed(7), for example,
// is "sha256:" followed by 63 zeros and a 7.
std::string fixed(unsigned n) {
  char buf[72];
  std::snprintf(buf, sizeof buf, "sha256:%064x", n);
  return buf;
}

std::string chain(unsigned n) {
  std::string text = R"({"artifacts":[)";
  std::string previous;
  for (unsigned i = 0; i < n; ++i) {
    // The first version has an empty parents list; each later one names the digest of the version
    // before it, which links them into a single chain.
    const std::string manifest = R"({"kind":"skill","payload_digest":")" + fixed(i) + R"(","parents":[)" +
                                 (previous.empty() ? "" : "\"" + previous + "\"") + R"(],"toolchain_digest":")" +
                                 fixed(7) + R"(","scope":"s"})";
    // The digest is taken over the manifest text exactly as it is embedded next to it.
    const std::string digest = "sha256:" + kernel::base::sha256_hex(manifest);
    text += std::string(i ? "," : "") + R"({"digest":")" + digest + R"(","manifest":)" + manifest + "}";
    previous = digest;
  }
  // Every other section is left empty, so the validation work comes from the artifact chain alone.
  return text + R"(],"artifact_sets":[],"proposals":[],"evaluations":[],"facts":[],"decisions":[],"activations":[]})";
}

}  // namespace

int main() {
  for (unsigned n : {1000u, 10000u}) {
    const std::string text = chain(n);
    std::string report;
    // Only the last call's result survives in report; it is printed below only when it does not
    // start with the passing verdict.
    const double validate = best_of(5, [&] {
      auto r = kernel::evolution::validate_evolution_request(text);
      report = r.ok() ? r.value() : r.error();
    });
    // The sink is volatile so the baseline's parse and hash cannot be optimised away.
    volatile std::size_t sink = 0;
    const double baseline = best_of(5, [&] {
      kernel::json::Arena arena;
      auto tree = kernel::json::parse(text, arena);
      sink = sink + (tree.ok() ? tree.value().len : 0) + kernel::base::sha256_hex(text).size();
    });
    // The rfind(prefix, 0) == 0 test is a prefix check: a passing report prints nothing after the
    // ratio, and any other report or error is printed in full.
    std::printf("evolution bundle of %5u chained versions (%.2f MB): validate %7.2f ms, parse + SHA-256 %7.2f ms, "
                "%s (target: at most 4x slower) %s\n",
                n, text.size() / 1e6, validate * 1e3, baseline * 1e3,
                bench_timing::versus(validate, baseline, "parse + SHA-256").c_str(),
                report.rfind("{\"schema\":\"evolution-report/v1\",\"verdict\":\"pass\"", 0) == 0 ? "" : report.c_str());
  }
  return 0;
}
