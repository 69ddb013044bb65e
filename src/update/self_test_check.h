// The candidate's own word on itself: run once with "--self-test", its record
// must say it is healthy, built for this platform and processor, and not
// older than the running release.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::update {

inline constexpr size_t kSelfTestOutputLimit = 1u << 20;
inline constexpr std::chrono::milliseconds kSelfTestLimit{10000};

// The record's fields the check reads.
struct UpdateSelfTest {
  int64_t schema = 0;
  bool ok = false;
  std::string version;
  std::string os;
  std::string arch;
};

// What the candidate is compared with: the running release and this build's names.
struct SelfTestExpectation {
  std::string runningVersion;
  std::string os;
  std::string arch;
};

// The record, or the refusal text (kRefused). The output must be one JSON
// object and nothing but white space after it; `schema`, `ok`, `version`,
// `os` and `arch` are type-checked and other keys (the toolchain's) ignored.
Result<UpdateSelfTest> validateSelfTestOutput(std::string_view output,
                                              const SelfTestExpectation& expected);

// Runs `path` "--self-test" with the reduced environment and `limit`,
// standard output and error together in one 1 MiB buffer, and checks what
// it printed. The record, or the refusal text.
Result<UpdateSelfTest> inspectCandidateBinary(const std::string& path,
                                              const SelfTestExpectation& expected,
                                              std::chrono::milliseconds limit = kSelfTestLimit);

}  // namespace qv::update
