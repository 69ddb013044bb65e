// The exporter's target file: one agent a line, "NAME URL PIN", "#" starts a
// comment. Only the agents named here are ever fetched, so the exporter is
// never a signing proxy for whatever address a scraper names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::exporter {

inline constexpr size_t kMaxTargets = 4096;
inline constexpr size_t kMaxTargetFileBytes = 1u << 20;

struct Target {
  std::string name;  // [A-Za-z0-9][A-Za-z0-9_.-]{0,63}
  std::string url;   // "https://host[:port]", nothing after the authority
  std::string pin;   // 64 lower-case hex digits (written in any case, ":" allowed)
};

struct TargetFile {
  std::vector<Target> targets;
  std::vector<std::string> errors;  // "line N: what is wrong", one per bad entry
};

TargetFile parseTargets(std::string_view text);

// Reads and parses `path`; an unreadable or oversized file is one error.
TargetFile loadTargets(const std::string& path);

}  // namespace qv::exporter
