#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>


namespace qv {
namespace {

// Non-finite floats cannot be written as JSON; replace them before dumping.
bool hasNonFinite(const Json& v) {
  // Only float-typed numbers can hold NaN or infinity, so integer and unsigned values are never
  // flagged.
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

// Walks the same shape as hasNonFinite but changes the tree in place, which is why encodeJson
// hands it a copy.
void replaceNonFinite(Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_structured()) {
    for (auto& item : v) replaceNonFinite(item);
  }
}

// Runs over already dumped text. JSON syntax outside strings never contains these characters, so
// each replacement lands inside a string literal and the text still parses to the same value.
void escapeHtmlSignificant(std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // Reached on the UTF-8 bytes E2 80 A8 or E2 80 A9 (U+2028, U+2029); skipping two more bytes
      // consumes the whole sequence, while a truncated sequence at the end falls through and is
      // copied as is.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  s.swap(out);
}

// Folds only A–Z, so non-ASCII bytes must match exactly; strings of different lengths never match.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A SAX pass that builds nothing and stops at the first limit passed.
class LimitScan {
 public:
  // Keeps a reference to limits, which must outlive the scan; scanWithinLimits holds both on its
  // stack.
  explicit LimitScan(const JsonLimits& limits) : limits_(limits) {}

  // Returning false from any callback stops the parse. Every scalar goes through value() so it
  // counts toward maxValues and toward its array's element limit.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string& s) { return text(s) && value(); }
  bool binary(Json::binary_t&) { return value(); }
  // A container counts as a value of its parent before its own frame is pushed, so "[[]]" counts
  // two values and the inner array is one element of the outer one.
  bool start_object(std::size_t) { return value() && open(false); }
  bool key(std::string& k) {
    if (!text(k)) return false;
    // Remembers keys only of the top-level object, so only an array directly under it can be
    // matched against limits_.lists.
    if (frames_.size() == 1) lastTopKey_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return value() && open(true); }
  bool end_array() { return close(); }
  // A limit failure already recorded wins over the generic syntax message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!failure_) failure_ = Error(ErrorKind::kInvalid, "json: invalid JSON text");
    return false;
  }

  // Why the scan stopped; empty when the text was read whole within the limits.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // One open container. `key` views the list name held in limits_.lists, so error messages quote
  // the configured spelling.
  struct Frame {
    bool array = false;
    size_t elements = 0;
    size_t maximum = 0;  // 0: none
    std::string_view key;
  };

  bool stop(ErrorKind kind, std::string message) {
    failure_ = Error(kind, std::move(message));
    return false;
  }
  bool text(const std::string& s) {
    // Lengths are counted in bytes of the decoded text.
    return s.size() <= limits_.maxStringBytes || stop(ErrorKind::kInvalid, "json: string too long");
  }
  // A value begins: counted, and as an element of the array it is in.
  bool value() {
    // Containers count too; with maxValues 131072, the 131073rd value of any kind stops the scan.
    if (++values_ > limits_.maxValues) return stop(ErrorKind::kInvalid, "json: too many values");
    if (!frames_.empty() && frames_.back().array) {
      Frame& list = frames_.back();
      // A maximum of 0 means no limit. With maximum 3, the fourth element raises elements to 4 and
      // stops with kTooLarge, naming the list.
      if (++list.elements > list.maximum && list.maximum != 0) {
        return stop(ErrorKind::kTooLarge, "json: too many elements in \"" + std::string(list.key) + "\"");
      }
    }
    return true;
  }
  bool open(bool array) {
    // Checked before pushing, so with maxDepth 256 the scan holds 256 open containers and refuses
    // the 257th.
    if (static_cast<int>(frames_.size()) >= limits_.maxDepth) {
      return stop(ErrorKind::kInvalid, "json: nesting too deep");
    }
    Frame frame;
    frame.array = array;
    // Only an array directly under a top-level object gets a maximum. The loop does not stop at a
    // match, so when several entries match the key, the last one in lists wins.
    if (array && frames_.size() == 1 && !frames_.back().array) {
      for (const auto& list : limits_.lists) {
        if (equalFoldAscii(list.key, lastTopKey_)) {  // lenient decoding folds case
          frame.maximum = list.maximum;
          frame.key = list.key;
        }
      }
    }
    frames_.push_back(frame);
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  std::vector<Frame> frames_;
  std::string lastTopKey_;
  size_t values_ = 0;
  std::optional<Error> failure_;
};

// The scan over `text`: strict reads exactly one value and white space.
Status scanWithinLimits(std::string_view text, const JsonLimits& limits, bool strict) {
  // strict is passed as sax_parse's strict flag: true demands nothing but white space after the
  // value, false stops after the first value.
  LimitScan scan(limits);
  bool whole = Json::sax_parse(text.begin(), text.end(), &scan, nlohmann::json::input_format_t::json, strict);
  // A limit failure keeps its own kind (kInvalid or kTooLarge); a plain syntax stop falls to the
  // generic message below.
  if (scan.failure()) return std::unexpected(*scan.failure());
  if (!whole) return fail("json: invalid JSON text");
  return ok();
}

// Gives the JSON kind for error text. Every numeric subtype reads as "number", and any type not
// listed reads as "null".
std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

std::string encodeJson(const Json& value, EncodeOptions options) {
  std::string out;
  try {
    // The copy is made only when a non-finite float exists, so the usual case dumps the caller's
    // tree directly.
    if (hasNonFinite(value)) {
      Json copy = value;
      replaceNonFinite(copy);
      // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing; any
      // exception that dump still throws becomes the literal null below.
      out = copy.dump(options.indent, ' ', false, Json::error_handler_t::replace);
    } else {
      out = value.dump(options.indent, ' ', false, Json::error_handler_t::replace);
    }
  } catch (const std::exception&) {
    return "null";
  }
  escapeHtmlSignificant(out);
  return out;
}

Result<Json> parseJson(std::string_view text, const JsonLimits& limits) {
  if (auto within = scanWithinLimits(text, limits, true); !within) return std::unexpected(within.error());
  // Built only after the scan has passed. With exceptions off, a failure shows up as a discarded
  // value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("json: invalid JSON text");
  return value;
}

Result<Json> decodeFirstJsonValue(std::string_view body, const JsonLimits& limits) {
  // Scan errors keep their kind but gain the "bad json: " prefix this decoder uses.
  if (auto within = scanWithinLimits(body, limits, false); !within) {
    return fail(within.error().kind, "bad json: " + within.error().message);
  }
  try {
    // operator>> reads one value and leaves whatever follows unread in the stream; a syntax error
    // throws and is mapped to kInvalid below.
    std::istringstream in{std::string(body)};
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return fail(ErrorKind::kInvalid, std::string("bad json: ") + e.what());
  }
}

// A non-object sets the sticky error at once. For example, context "agent" with an array gives
// "json: expected an object for agent, found array".
ObjectReader::ObjectReader(const Json& object, DecodeMode mode, std::string context)
    : object_(object), mode_(mode), context_(std::move(context)) {
  if (!object_.is_object()) {
    error_ = Error("json: expected an object" + (context_.empty() ? "" : " for " + context_) +
                   ", found " + std::string(typeName(object_)));
  }
}

// Every requested key is recorded in seen_, found or not, and finish() relies on that list. An
// exact match is preferred; in lenient mode the first case-insensitive key in object order is
// used.
const Json* ObjectReader::find(std::string_view key) {
  if (error_ || !object_.is_object()) return nullptr;
  seen_.emplace_back(key);
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return &*exact;
  if (mode_ == DecodeMode::kLenient) {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (equalFoldAscii(it.key(), key)) return &it.value();
    }
  }
  return nullptr;
}

// Only the first error is kept. A context prefixes the key with a dot, so context "agent" and key
// "name" report field "agent.name".
void ObjectReader::typeError(std::string_view key, std::string_view want) {
  if (!error_) {
    std::string where = context_.empty() ? std::string(key) : context_ + "." + std::string(key);
    error_ = Error("json: field \"" + where + "\" must be " + std::string(want));
  }
}

ObjectReader& ObjectReader::field(std::string_view key, bool& out) {
  // A null value is treated like a missing key and leaves out unchanged.
  if (const Json* v = find(key); v && !v->is_null()) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      typeError(key, "a boolean");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::string& out) {
  if (const Json* v = find(key); v && !v->is_null()) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      typeError(key, "a string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int64_t& out) {
  if (const Json* v = find(key); v && !v->is_null()) {
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      typeError(key, "an integer");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int& out) {
  // Starting wide at out means a missing key leaves wide in range, and out is rewritten with its
  // own value.
  int64_t wide = out;
  bool hadError = error_.has_value();
  field(key, wide);
  // Skipped when an earlier error existed, since the 64-bit read did nothing then. For example,
  // 3000000000 passes the 64-bit read but fails here.
  if (!hadError && !error_) {
    if (wide < INT32_MIN || wide > INT32_MAX) {
      typeError(key, "an integer in 32-bit range");
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, double& out) {
  if (const Json* v = find(key); v && !v->is_null()) {
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      typeError(key, "a number");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = find(key); v && !v->is_null()) {
    if (!v->is_array()) {
      typeError(key, "an array of strings");
      return *this;
    }
    // Items are collected into a temporary, so a non-string element leaves out untouched.
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        typeError(key, "an array of strings");
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, Json& out) {
  // Unlike the typed overloads, this copies a null value too.
  if (const Json* v = find(key)) out = *v;
  return *this;
}

// has does not add the key to seen_, so in strict mode a key that is only probed here must also be
// read through field for finish() to accept it.
bool ObjectReader::has(std::string_view key) {
  if (error_ || !object_.is_object()) return false;
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return !exact->is_null();
  if (mode_ == DecodeMode::kLenient) {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (equalFoldAscii(it.key(), key)) return !it.value().is_null();
    }
  }
  return false;
}

void ObjectReader::setError(Error error) {
  if (!error_) error_ = std::move(error);
}

// In strict mode every key of the object must have been requested by a field call, compared
// exactly; the first key not in seen_ is named.
Status ObjectReader::finish() {
  if (error_) return std::unexpected(*error_);
  if (mode_ == DecodeMode::kStrict) {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end()) {
        return fail("json: unknown field \"" + it.key() + "\"");
      }
    }
  }
  return ok();
}

}  // namespace qv
