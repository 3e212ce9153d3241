/*
 * Checks the host-side readers: word lookups and their fallbacks, exact lifecycle words and their
 * refusal message, millisecond conversion at its edges, and JSON payloads parsed and written back.
 */
#include "signals/router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kernel::signals {
namespace {

TEST(RouterWords, NamesFallBackToTheirDefaults) {
  EXPECT_EQ(host_source("gateway"), SignalSource::Gateway);
  EXPECT_EQ(host_source("custom"), SignalSource::Custom);
  EXPECT_EQ(host_source("webhook"), SignalSource::Custom);
  EXPECT_EQ(host_signal_type("alert"), SignalType::Alert);
  EXPECT_EQ(host_signal_type("Job"), SignalType::Event);
  EXPECT_EQ(host_urgency("critical"), SignalUrgency::Critical);
  EXPECT_EQ(host_urgency("urgent"), SignalUrgency::Normal);
  EXPECT_EQ(host_urgency(""), SignalUrgency::Normal);
}

TEST(RouterWords, Lifecycle) {
  EXPECT_EQ(host_lifecycle("ready"), lifecycle::kReady);
  EXPECT_EQ(host_lifecycle("running"), lifecycle::kRunning);
  EXPECT_EQ(host_lifecycle("suspended"), lifecycle::kSuspended);
  EXPECT_EQ(host_lifecycle("done"), lifecycle::kDone);
  // Differences in case, a trailing space and empty text are all refused, with no fallback.
  for (const char* bad : {"Ready", "suspended ", "", "pending_launch", "starting"}) EXPECT_EQ(host_lifecycle(bad), std::nullopt) << bad;
  EXPECT_EQ(invalid_lifecycle_message("a\"b\\c\n"),
            "invalid task lifecycle \"a\\\"b\\\\c\\n\"; expected ready|running|suspended|done");
}

TEST(RouterWords, Millis) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double in;
    std::uint64_t want;
  } rows[] = {
      {0.0, 0},           {-0.0, 0},        {-5.0, 0},          {std::nan(""), 0},
      {1.9, 1},           {-0.9, 0},        {1e300, kMax},      {INFINITY, kMax},
      {-INFINITY, 0},     {18446744073709551616.0, kMax},     {18446744073709549568.0, 18446744073709549568ull},
      {9007199254740993.0, 9007199254740992ull},
  };
  // The rows trace saturation: 2^64 itself clamps to the largest u64, the double just below it
  // (2^64 - 2048) converts exactly, and the literal 2^53 + 1 is already rounded to 2^53, so the
  // result shows the double and not the text.
  for (const auto& r : rows) EXPECT_EQ(host_millis(r.in), r.want) << r.in;
}

TEST(RouterWords, Payload) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {" [1, 2] ", "[1,2]"},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":[]}}", "{\"a\":{\"c\":[],\"d\":2},\"b\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"not json", "null"},
      {"", "null"},
      {"1 2", "null"},
      {"-0.5", "-0.5"},
      {"\"\\u00e9\"", "\"\xc3\xa9\""},
  };
  for (const auto& r : rows) EXPECT_EQ(payload_text(host_payload(r.in)), r.out) << r.in;
  // Two hundred nested arrays give null, so the reader refuses nesting this deep.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(payload_text(host_payload(deep)), "null");
}

}  // namespace
}  // namespace kernel::signals
