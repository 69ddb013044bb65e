/*
 * Maps exactly one recognised argument to its one-shot mode, and otherwise falls back to the
 * agent. Also writes the self-test object as a single JSON line built from build and platform
 * constants.
 */
#include "app/run_modes.h"

#include <string_view>

#include "core/build_info.h"
#include "json/json.h"
#include "platform/system_info.h"

namespace qv {

RunMode selectRunMode(int argc, const char* const* argv) {
  // With two arguments, for example "--self-test x", even a known mode text falls through to the
  // agent. Comparisons are exact and case-sensitive.
  if (argc != 2) return RunMode::kAgent;
  std::string_view arg = argv[1];
  if (arg == "--self-test") return RunMode::kSelfTest;
  if (arg == "--certify-read-only") return RunMode::kCertifyReadOnly;
  if (arg == "--sentinel") return RunMode::kSentinel;
  if (arg == "--user-once") return RunMode::kUserOnce;
  if (arg == "--broker-service") return RunMode::kBrokerService;
  return RunMode::kAgent;
}

std::string selfTestText() {
  // Keys inserted in sorted order, as the standard encoder writes them.
  Json object;
  object["arch"] = platform::archName();
  object["ok"] = true;
  object["os"] = platform::kPlatformName;
  object["schema"] = 1;
  object["toolchain"] = QV_COMPILER_VERSION;
  object["version"] = kAgentVersion;
  return encodeJson(object) + "\n";
}

}  // namespace qv
