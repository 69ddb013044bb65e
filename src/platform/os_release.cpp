/*
 * Reads the PRETTY_NAME value from os-release, trying /etc before /usr/lib, and returns "Linux"
 * when neither gives a non-empty name.
 */
#include "platform/os_release.h"

#include <fstream>
#include <iterator>

namespace qv::platform {
namespace {

// os-release is a few hundred bytes; anything far larger is not one.
constexpr size_t kOsReleaseLimit = 64 * 1024;

std::string readSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The file is read into a buffer of the limit's size, which is then shrunk to the bytes actually
  // read; a file that cannot be opened gives "".
  std::string text(kOsReleaseLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Inside double quotes a backslash takes the next character literally, so "a\"b" gives a"b;
      // single-quoted values are copied as they are.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::string prettyNameFromOsRelease(std::string_view text) {
  std::string found;
  size_t start = 0;
  // Every line is checked, so a later PRETTY_NAME line overrides an earlier one.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.substr(0, kKey.size()) == kKey) found = unquote(trim(line.substr(kKey.size())));
  }
  return found;
}

std::string osDescriptiveName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string name = prettyNameFromOsRelease(readSmallFile(path));
    // An empty or missing name in /etc falls through to /usr/lib.
    if (!name.empty()) return name;
  }
  return "Linux";
}

}  // namespace qv::platform
