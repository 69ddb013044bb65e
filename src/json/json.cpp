#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <sstream>


namespace qv {
namespace {

// Non-finite floats cannot be written as JSON; replace them before dumping.
bool hasNonFinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

void replaceNonFinite(Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_structured()) {
    for (auto& item : v) replaceNonFinite(item);
  }
}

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
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  s.swap(out);
}

// Depth of nesting outside strings; cheap pre-check before building a tree.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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
    if (hasNonFinite(value)) {
      Json copy = value;
      replaceNonFinite(copy);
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

Result<Json> parseJson(std::string_view text) {
  if (!nestingWithin(text, kMaxJsonDepth)) return fail("json: nesting too deep");
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("json: invalid JSON text");
  return value;
}

Result<Json> decodeFirstJsonValue(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return fail(ErrorKind::kInvalid, std::string("bad json: ") + e.what());
  }
}

ObjectReader::ObjectReader(const Json& object, DecodeMode mode, std::string context)
    : object_(object), mode_(mode), context_(std::move(context)) {
  if (!object_.is_object()) {
    error_ = Error("json: expected an object" + (context_.empty() ? "" : " for " + context_) +
                   ", found " + std::string(typeName(object_)));
  }
}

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

void ObjectReader::typeError(std::string_view key, std::string_view want) {
  if (!error_) {
    std::string where = context_.empty() ? std::string(key) : context_ + "." + std::string(key);
    error_ = Error("json: field \"" + where + "\" must be " + std::string(want));
  }
}

ObjectReader& ObjectReader::field(std::string_view key, bool& out) {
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
  int64_t wide = out;
  bool hadError = error_.has_value();
  field(key, wide);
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
  if (const Json* v = find(key)) out = *v;
  return *this;
}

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
