#include "update/semantic_version.h"

#include <vector>

#include "core/text.h"

namespace qv::update {
namespace {

// The leading digits of a part without its leading zeros: compared by length
// first and then as text, so no run of digits can overflow.
std::string_view numberOf(std::string_view part) {
  size_t end = 0;
  while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
  std::string_view digits = part.substr(0, end);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

bool semanticVersionLess(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitText(a, "."), pb = splitText(b, ".");
  size_t parts = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < parts; ++i) {
    std::string_view x = i < pa.size() ? numberOf(pa[i]) : std::string_view();
    std::string_view y = i < pb.size() ? numberOf(pb[i]) : std::string_view();
    if (int c = compareNumbers(x, y); c != 0) return c < 0;
  }
  return false;
}

}  // namespace qv::update
