// Helpers shared by the fuzz targets: splitting one input into fields and a
// property check that aborts (so libFuzzer keeps the input) with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/audit_sink.h"
#include "core/log.h"

namespace qv::fuzz {

// Fuzz targets check the stores, not what they audit.
class DiscardingAuditSink final : public AuditSink {
 public:
  void append(std::string_view, std::string_view, std::string_view, bool) override {}
};

// Every rejected input may degrade a store, and each change would be a
// notice: install one of these for the run.
class DiscardingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view) override {}
};

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into exactly `count` fields (missing ones empty,
// the last one keeps any further NULs).
inline std::vector<std::string_view> fields(std::string_view input, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// A private scratch directory for one target in this process ("qv-fuzz-NAME-PID"
// under the temporary directory), created on first use.
inline std::string scratchDirectory(std::string_view name) {
  std::string d = (std::filesystem::temp_directory_path() /
                   ("qv-fuzz-" + std::string(name) + "-" + std::to_string(::getpid())))
                      .string();
  std::filesystem::create_directories(d);
  std::filesystem::permissions(d, std::filesystem::perms::owner_all);
  return d;
}

// Replaces a file with the given content, readable by its owner only, as the
// agent's own state files are.
inline void writeOwnerOnly(const std::string& path, std::string_view content) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

}  // namespace qv::fuzz

#define QV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::qv::fuzz::propertyFailed(#cond, __FILE__, __LINE__))
