// The bounded JSON decoding every body and stored file goes through: with
// limits drawn from the input's first bytes, what it accepts is valid JSON
// whose tree is within them (depth, values, string lengths, the one named
// list) and the plain decoder's tree, what is within them is accepted, and
// the first-value decoder agrees on what it takes.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json/json.h"

namespace {

struct Measure {
  int depth = 0;
  size_t values = 0;
  size_t longest = 0;
  size_t list = 0;  // elements of the top-level object's "l" array
};

void measure(const qv::Json& v, int depth, Measure& m) {
  ++m.values;
  if (v.is_structured() && depth + 1 > m.depth) m.depth = depth + 1;
  if (v.is_string()) m.longest = std::max(m.longest, v.get_ref<const std::string&>().size());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      m.longest = std::max(m.longest, it.key().size());
      measure(it.value(), depth + 1, m);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) measure(item, depth + 1, m);
  }
}

Measure measureOf(const qv::Json& v) {
  Measure m;
  measure(v, 0, m);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if ((it.key() == "l" || it.key() == "L") && it.value().is_array()) {
        m.list = std::max(m.list, it.value().size());
      }
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  qv::JsonLimits limits;
  limits.maxDepth = 1 + data[0] % 12;
  limits.maxValues = 1 + static_cast<size_t>(data[1]) * 2;
  limits.maxStringBytes = static_cast<size_t>(data[2]) % 64;
  const size_t listMax = 1 + data[3] % 6;
  limits.lists = {{"l", listMax}};
  std::string_view text = qv::fuzz::asText(data + 4, size - 4);

  auto bounded = qv::parseJson(text, limits);
  qv::Json plain = qv::Json::parse(text.begin(), text.end(), nullptr, false);
  if (plain.is_discarded()) {
    QV_FUZZ_CHECK(!bounded);
    return 0;
  }
  if (bounded) {
    // Whatever is accepted is within the limits, and the plain decoder's tree.
    QV_FUZZ_CHECK(*bounded == plain);
    Measure m = measureOf(plain);
    QV_FUZZ_CHECK(m.depth <= limits.maxDepth && m.values <= limits.maxValues &&
                  m.longest <= limits.maxStringBytes && m.list <= listMax);
    auto first = qv::decodeFirstJsonValue(text, limits);
    QV_FUZZ_CHECK(first.has_value());
    QV_FUZZ_CHECK(*first == plain);
  }
  // A tree within the limits, written once more without repeated keys (whose
  // text then measures as the tree does), is accepted.
  Measure m = measureOf(plain);
  if (m.depth <= limits.maxDepth && m.values <= limits.maxValues &&
      m.longest <= limits.maxStringBytes && m.list <= listMax) {
    QV_FUZZ_CHECK(qv::parseJson(plain.dump(), limits).has_value());
  }
  return 0;
}
