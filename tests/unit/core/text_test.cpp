#include "core/text.h"
#include "core/time_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Text, StrictDecimalParsingConsumesTheWholeText) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(parseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseUint64("-1"), std::nullopt);
}

TEST(Text, CutFirstLineAndCase) {
  auto c = cut("a=b=c", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "a");
  EXPECT_EQ(c.after, "b=c");
  EXPECT_FALSE(cut("abc", "=").found);
  EXPECT_EQ(cut("abc", "=").before, "abc");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_TRUE(equalFoldAscii("Bearer", "bEARER"));
  EXPECT_FALSE(equalFoldAscii("Bearer", "Bearer "));
  EXPECT_EQ(toLowerAscii("MiXeD-1"), "mixed-1");
  EXPECT_EQ(splitText("a,,b", ",").size(), 3u);
}

TEST(TimeText, FormatsAndParsesUtc) {
  using namespace std::chrono;
  auto t = system_clock::time_point{seconds{1765800000}};
  EXPECT_EQ(formatRFC3339(t), "2025-12-15T12:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(t + milliseconds{500}), "2025-12-15T12:00:00.5Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2025-12-15T12:00:00Z");
  EXPECT_EQ(parseRFC3339("2025-12-15T12:00:00Z"), t);
  EXPECT_EQ(parseRFC3339("2025-12-15T13:30:00+01:30"), t);
  EXPECT_EQ(parseRFC3339("2025-12-15T12:00:00.5Z"), t + milliseconds{500});
  EXPECT_EQ(parseRFC3339("1700-01-01T00:00:00Z"),
            system_clock::time_point{seconds{-8'520'336'000}});
  EXPECT_EQ(parseRFC3339("2250-01-01T00:00:00Z"), system_clock::time_point{seconds{8'835'955'200}});
  for (const char* bad : {"2025-12-15 12:00:00Z", "2025-02-30T00:00:00Z", "2025-12-15T12:00:00",
                          "2025-12-15T24:00:00Z", "2025-12-15T12:00:00Zx",
                          // beyond what the clock holds: refused, not wrapped around
                          "1013-12-15T10:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "9999-12-31T23:59:59.999999999-23:59"}) {
    EXPECT_EQ(parseRFC3339(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv
