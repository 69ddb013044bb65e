// JSON for every store and route. Values are nlohmann::ordered_json so fields
// are written in the order they are set; objects built from maps get sorted
// keys by inserting from an ordered map. Encoding escapes HTML-significant
// characters and replaces invalid UTF-8; decoding never throws, refuses
// trailing data and stays within JsonLimits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv {

using Json = nlohmann::ordered_json;

struct EncodeOptions {
  int indent = -1;  // -1: compact; 2: two-space indentation for files that ask for it
};

// Canonical encoding: "<", ">", "&", U+2028 and U+2029 escaped as \u003c ...,
// invalid UTF-8 replaced by U+FFFD, non-finite numbers written as null.
std::string encodeJson(const Json& value, EncodeOptions options = {});

// Limits every decoding checks while it scans the text, before a tree is
// built: a tree costs tens of bytes a value, so without them a small body of
// "[[[[..." or "[{},{},..." would cost a hundred times its length. Past a limit
// the text is refused as invalid (kInvalid; a list maximum: kTooLarge), after
// work linear in the text and memory within a small multiple of the limits.
inline constexpr int kMaxJsonDepth = 256;
inline constexpr size_t kMaxJsonValues = 131'072;     // a full history file holds about 25,000
// A key or a string value: as long as the largest body (a string costs its
// length once, unlike a tree).
inline constexpr size_t kMaxJsonStringBytes = 8'388'608;
struct JsonListMaximum {
  std::string_view key;  // a key of the top-level object whose value is an array
  size_t maximum = 0;    // elements it may hold
};
struct JsonLimits {
  int maxDepth = kMaxJsonDepth;
  size_t maxValues = kMaxJsonValues;  // every value counts, containers and their members
  size_t maxStringBytes = kMaxJsonStringBytes;
  std::vector<JsonListMaximum> lists;  // refused as soon as one is passed
};

// Parses one JSON value; trailing non-space data, invalid text and a text past
// a limit are errors. Never throws.
Result<Json> parseJson(std::string_view text, const JsonLimits& limits = {});

// The first JSON value of a request body, as a standard decoder reads it
// (what follows that value is not looked at), within the same limits.
// kInvalid when there is none.
Result<Json> decodeFirstJsonValue(std::string_view body, const JsonLimits& limits = {});

enum class DecodeMode {
  kStrict,   // exact key names; unknown keys refused
  kLenient,  // key names matched without regard to ASCII case; unknown keys ignored
};

// Reads the fields of one JSON object into plain values with type checks.
// A missing key or a null leaves the target unchanged; a type mismatch is an
// error. Errors are sticky: the first one is reported by finish().
//
//   ObjectReader r(json, DecodeMode::kStrict);
//   r.field("intervalSec", rec.intervalSec).field("name", rec.name);
//   if (auto st = r.finish(); !st) return std::unexpected(st.error());
class ObjectReader {
 public:
  ObjectReader(const Json& object, DecodeMode mode, std::string context = "");

  ObjectReader& field(std::string_view key, bool& out);
  ObjectReader& field(std::string_view key, std::string& out);
  ObjectReader& field(std::string_view key, int64_t& out);
  ObjectReader& field(std::string_view key, int& out);
  ObjectReader& field(std::string_view key, double& out);
  ObjectReader& field(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, copied as it is (nested records are decoded by their owner).
  ObjectReader& field(std::string_view key, Json& out);

  // Whether the key is present with a non-null value.
  bool has(std::string_view key);
  // Records an error from a nested decoder (keeps the first one).
  void setError(Error error);
  Status finish();

 private:
  const Json* find(std::string_view key);
  void typeError(std::string_view key, std::string_view want);

  const Json& object_;
  DecodeMode mode_;
  std::string context_;
  std::vector<std::string> seen_;
  std::optional<Error> error_;
};

}  // namespace qv
