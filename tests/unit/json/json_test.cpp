/*
 * Checks encoding, parsing under limits, and typed field reading for the JSON layer. encodeJson
 * output is compared byte for byte. Each limit case runs through both parseJson and
 * decodeFirstJsonValue, which must agree. The ObjectReader tests start from parseJson output and
 * take the verdict from finish().
 */
#include "json/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(JsonEncode, EscapesHtmlSignificantAndLineSeparators) {
  Json v;
  v["text"] = "<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9";
  EXPECT_EQ(encodeJson(v),
            R"({"text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029"})");
}

// The lone 0xFF byte is not UTF-8, so it becomes the replacement character. NaN and infinity have
// no JSON form, so they encode as null.
TEST(JsonEncode, ReplacesInvalidUtf8AndNonFiniteNumbers) {
  Json v;
  v["bad"] = std::string("a\xff" "b");
  v["nan"] = std::nan("");
  v["inf"] = HUGE_VAL;
  EXPECT_EQ(encodeJson(v), "{\"bad\":\"a\xEF\xBF\xBD" "b\",\"nan\":null,\"inf\":null}");
}

// Keys keep the order they were assigned in rather than being sorted. Indent 2 adds two spaces per
// nesting level and a space after each colon; the compact form has no whitespace at all.
TEST(JsonEncode, KeepsInsertionOrderAndIndents) {
  Json v;
  v["schema"] = 1;
  v["alpha"] = Json::array({1, 2});
  EXPECT_EQ(encodeJson(v), R"({"schema":1,"alpha":[1,2]})");
  EXPECT_EQ(encodeJson(v, {.indent = 2}), "{\n  \"schema\": 1,\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
}

// Only whitespace may follow the single top-level value. kMaxJsonDepth nested arrays parse and one
// more is refused. Brackets inside a string literal do not count toward depth.
TEST(JsonParse, RefusesTrailingDataInvalidTextAndDeepNesting) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain object", R"({"a":1})", true},
      {"trailing spaces", "{\"a\":1}  \n", true},
      {"trailing data", R"({"a":1} x)", false},
      {"second value", R"({"a":1}{"b":2})", false},
      {"not json", "nope", false},
      {"empty", "", false},
      {"nesting at limit", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true},
      {"nesting past limit", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {"brackets inside strings do not count", "\"" + std::string(1000, '[') + "\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.ok) << c.name;
  }
}

// The limits stop a text while it is scanned; what they refuse and what a
// legitimate text at the limits still is.
TEST(JsonParse, LimitsRefuseDeepWideLongAndOverlongListsBeforeBuilding) {
  // Joins n copies of item with commas. For example, "{}" with n = 3 gives "{},{},{}".
  auto repeated = [](std::string_view item, size_t n) {
    std::string out;
    out.reserve(n * (item.size() + 1));
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += item;
    }
    return out;
  };
  // Builds an object with n distinct keys, each mapped to 0. For example, n = 2 gives
  // {"k0":0,"k1":0}.
  auto keys = [](size_t n) {
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
  };
  // Caps the list under "watches" at 64 elements. The cases show that the key matches without
  // regard to case, but not when it sits inside a nested object.
  const JsonLimits watches{.lists = {{"watches", 64}}};
  // The 8 MiB run of [ is refused as too deep rather than built. kMaxJsonValues - 1 zeros plus
  // their enclosing array sit exactly at the value limit. Empty objects count toward that limit
  // just as numbers do.
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    std::string error;  // "" when accepted
    // Only the per-list limit is expected to report kTooLarge; every other refusal is kInvalid.
    ErrorKind kind = ErrorKind::kInvalid;
  } cases[] = {
      {"8 MiB of [", std::string(8 << 20, '['), {}, "json: nesting too deep"},
      {"values at the limit", "[" + repeated("0", kMaxJsonValues - 1) + "]", {}, ""},
      {"one value too many", "[" + repeated("0", kMaxJsonValues) + "]", {}, "json: too many values"},
      {"empty objects count", "[" + repeated("{}", kMaxJsonValues) + "]", {}, "json: too many values"},
      {"many keys", keys(kMaxJsonValues), {}, "json: too many values"},
      {"string at the limit", "\"" + std::string(kMaxJsonStringBytes, 'x') + "\"", {}, ""},
      {"string too long", "\"" + std::string(kMaxJsonStringBytes + 1, 'x') + "\"", {}, "json: string too long"},
      {"key too long", "{\"" + std::string(kMaxJsonStringBytes + 1, 'k') + "\":1}", {}, "json: string too long"},
      {"64 watches", "{\"watches\":[" + repeated("{}", 64) + "]}", watches, ""},
      {"65 watches", "{\"watches\":[" + repeated("{}", 65) + "]}", watches,
       "json: too many elements in \"watches\"", ErrorKind::kTooLarge},
      {"a list of 8 MiB", "{\"watches\":[" + repeated("{}", (8 << 20) / 3) + "]}", watches,
       "json: too many elements in \"watches\"", ErrorKind::kTooLarge},
      {"the key's case folded", "{\"Watches\":[" + repeated("0", 65) + "]}", watches,
       "json: too many elements in \"watches\"", ErrorKind::kTooLarge},
      {"the same key deeper is another list", "{\"a\":{\"watches\":[" + repeated("0", 65) + "]}}", watches, ""},
      {"broken text is still invalid", "{\"watches\":[1,]}", watches, "json: invalid JSON text"},
  };
  // Both parsers must agree. Either both accept, or both fail with the same kind and message, with
  // the first-value decoder's message prefixed by "bad json: ".
  for (const auto& c : cases) {
    auto parsed = parseJson(c.text, c.limits);
    auto first = decodeFirstJsonValue(c.text, c.limits);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when nothing was parsed.
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
      EXPECT_TRUE(first.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
    EXPECT_TRUE(parsed.error().is(c.kind)) << c.name;
    ASSERT_FALSE(first.has_value()) << c.name;
    EXPECT_EQ(first.error().message, "bad json: " + c.error) << c.name;
    EXPECT_TRUE(first.error().is(c.kind)) << c.name;
  }
}

// Strict mode matches keys exactly. "Name" is therefore not the declared "name", and finish()
// reports it as an unknown field.
TEST(ObjectReader, StrictRefusesUnknownKeysAndExactCase) {
  auto v = parseJson(R"({"intervalSec":5,"Name":"x"})").value();
  int64_t interval = 0;
  std::string name;
  ObjectReader r(v, DecodeMode::kStrict);
  r.field("intervalSec", interval).field("name", name);
  auto st = r.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: unknown field \"Name\"");
}

// Lenient mode matches keys without regard to case and skips keys that were never declared. A null
// value leaves its target as it was.
TEST(ObjectReader, LenientMatchesCaseAndIgnoresUnknown) {
  auto v = parseJson(R"({"INTERVALSEC":5,"extra":true,"mode":["a"],"gone":null})").value();
  int64_t interval = 0;
  std::vector<std::string> mode;
  std::string gone = "kept";
  ObjectReader r(v, DecodeMode::kLenient);
  r.field("intervalSec", interval).field("mode", mode).field("gone", gone);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(interval, 5);
  EXPECT_EQ(mode, std::vector<std::string>{"a"});
  EXPECT_EQ(gone, "kept");  // null leaves the target as it was
}

// A value of the wrong type is an error, not a silent default. "5", 1.5 and true are not integers,
// 1 is not a boolean, and [1] is not an array of strings.
TEST(ObjectReader, TypeMismatchesAreErrorsNotDefaults) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"n":"5"})", "json: field \"n\" must be an integer"},
      {R"({"n":1.5})", "json: field \"n\" must be an integer"},
      {R"({"n":true})", "json: field \"n\" must be an integer"},
      {R"({"n":5,"b":1})", "json: field \"b\" must be a boolean"},
      {R"({"n":5,"list":[1]})", "json: field \"list\" must be an array of strings"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text).value();
    int64_t n = 0;
    bool b = false;
    std::vector<std::string> list;
    ObjectReader r(v, DecodeMode::kStrict);
    r.field("n", n).field("b", b).field("list", list);
    auto st = r.finish();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message, c.message) << c.text;
  }
  // A reader over a non-object fails at finish() even when no fields are declared.
  ObjectReader notObject(Json::array(), DecodeMode::kStrict);
  EXPECT_FALSE(notObject.finish());
}

}  // namespace
}  // namespace qv
