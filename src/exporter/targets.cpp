/*
 * Parses the target file line by line: each line has its comment and trailing CR removed, is
 * rejected if it holds a control character, and is split into three fields that are checked as
 * name, URL and pin. A bad line adds one "line N:" error and parsing goes on, so one pass reports
 * every fault, except that exceeding kMaxTargets stops it. loadTargets reads the file within a
 * size bound and hands its text to parseTargets.
 */
#include "exporter/targets.h"

#include <set>

#include "core/fingerprint.h"
#include "core/state_files.h"

namespace qv::exporter {
namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxLineBytes = 4096;

// The first character must be a letter or digit; later ones may also be "_", "." or "-", so "db-1"
// passes and "-db" or "db/1" fails.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > kMaxNameBytes) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

// "https://" then a host name, an IPv4 address or a bracketed IPv6 address,
// and an optional port: no user, path, query or fragment to smuggle anything in.
bool validURL(std::string_view u) {
  constexpr std::string_view scheme = "https://";
  if (u.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = u.substr(scheme.size());
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // Only hex digits, ":" and "." are allowed between the brackets; the address's form is not
    // checked further.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (host.empty()) return false;
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == ':' || c == '.';
      if (!ok) return false;
    }
  } else {
    // The first colon splits host from port, so "h:1:2" gives port "1:2", which the digit check
    // rejects.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
      if (!ok) return false;
    }
  }
  if (rest.find(':') != std::string_view::npos && port.empty()) return false;
  if (!port.empty()) {
    // At most five digits keeps value from overflowing; "65536" and "0" are rejected, while "080"
    // is accepted as 80.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

// Runs of spaces and tabs separate fields, so no field is ever empty.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

TargetFile parseTargets(std::string_view text) {
  TargetFile file;
  std::set<std::string, std::less<>> names;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and a trailing newline adds no extra empty line
    // because the loop stops when text is empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    std::string where = "line " + std::to_string(lineNo) + ": ";
    // The length is checked before the comment is removed, so an over-long comment line is also an
    // error.
    if (line.size() > kMaxLineBytes) {
      file.errors.push_back(where + "longer than " + std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    // A "#" anywhere starts a comment, so no field can contain one.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Done after removing the comment, so a CRLF line is handled whether or not it ends in a
    // comment.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool control = false;
    for (char c : line) control = control || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
    if (control) {
      file.errors.push_back(where + "contains a control character");
      continue;
    }
    auto f = fields(line);
    // Blank and comment-only lines are skipped without an error.
    if (f.empty()) continue;
    if (f.size() != 3) {
      file.errors.push_back(where + "expected NAME URL PIN, found " + std::to_string(f.size()) +
                            (f.size() == 1 ? " field" : " fields"));
      continue;
    }
    std::string name(f[0]);
    if (!validName(f[0])) {
      file.errors.push_back(where + "target name \"" + name +
                            "\" must be 1 to 64 letters, digits, \"_\", \".\" or \"-\", starting "
                            "with a letter or digit");
      continue;
    }
    std::string url(f[1]);
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    if (!validURL(url)) {
      file.errors.push_back(where + "target " + name + ": URL must be https://HOST[:PORT] with nothing after it");
      continue;
    }
    // The pin is stored as fingerprintHex of the decoded digest, not as written in the file.
    auto digest = decodeFingerprint(f[2]);
    if (!digest) {
      file.errors.push_back(where + "target " + name +
                            ": pin must be the agent certificate's SHA-256 (64 hexadecimal digits)");
      continue;
    }
    // The first line with a name is kept and each later one is an error.
    if (names.count(name) != 0) {
      file.errors.push_back(where + "target " + name + " is listed twice");
      continue;
    }
    // Counted only for lines that passed every check; the break leaves later lines unchecked.
    if (file.targets.size() >= kMaxTargets) {
      file.errors.push_back(where + "more than " + std::to_string(kMaxTargets) + " targets");
      break;
    }
    names.insert(name);
    file.targets.push_back(Target{name, url, fingerprintHex(*digest)});
  }
  // Added only when nothing was accepted and no other error explains why.
  if (file.targets.empty() && file.errors.empty()) file.errors.push_back("no targets");
  return file;
}

TargetFile loadTargets(const std::string& path) {
  // A failed read yields a TargetFile with that single error and no targets.
  auto text = readPrivateRegularFileBounded(path, static_cast<int64_t>(kMaxTargetFileBytes));
  if (!text) {
    TargetFile file;
    file.errors.push_back("cannot read " + path + ": " + text.error().message);
    return file;
  }
  return parseTargets(*text);
}

}  // namespace qv::exporter
