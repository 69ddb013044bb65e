/*
 * Table tests for jsonInt64, which reads counters from parsed JSON values, and safeQueueName,
 * which accepts or rejects a queue name by its characters and length.
 */
#include "queues/queue_numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qv::queues {
namespace {

// Fractions truncate toward zero and numeric strings may be space-padded. Numbers beyond the int64
// range clamp to kMax or kMin, while an out-of-range numeric string, a non-number and any other
// type give 0.
TEST(JsonInt64, ReadsEveryFormACounterArrivesIn) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"2.9", 2},
      {"-2.9", -2},
      {"\" 42 \"", 42},
      {"\"4x\"", 0},
      {"\"\"", 0},
      {"\"99999999999999999999\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{}", 0},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(jsonInt64(*value), c.want) << c.json;
  }
}

// The second row shows every punctuation mark allowed; names up to 256 bytes pass, and "..",
// spaces, semicolons, NUL and non-ASCII bytes are refused.
TEST(SafeQueueName, AllowsOnlyThePlainNameAlphabet) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"orders", true},
      {"persistent-topic_1.v2:eu/x", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a..b", false},
      {"..", false},
      {"has space", false},
      {"semi;colon", false},
      {"nul\0x", false},
      {"caf\xc3\xa9", false},
  };
  // Building a std::string from the literal "nul\0x" stops at the embedded NUL, so row 9 is
  // rebuilt with length 5 to keep the NUL and the x.
  cases[9].name = std::string("nul\0x", 5);
  for (const auto& c : cases) EXPECT_EQ(safeQueueName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace qv::queues
