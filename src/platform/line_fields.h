// Splitting a line of tool or /proc output into its white-space separated fields.
#pragma once

#include <string_view>
#include <vector>

namespace qv::platform {

inline std::vector<std::string_view> whiteSpaceFields(std::string_view line) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace qv::platform
