// Configuration files a local attacker may have written ("agent.conf" and the
// JSON file), read through the same loader start-up uses: whatever they hold,
// the merged configuration keeps a state directory, a listen address, a mode
// and a positive interval.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "fuzz_support.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = qv::fuzz::scratchDirectory("config");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  const bool json = input.front() == 'J';
  input.remove_prefix(1);
  const std::string path = scratchDir() + (json ? "/agent.json" : "/agent.conf");
  qv::fuzz::writeOwnerOnly(path, input);
  ::unsetenv("QVWARDEN_LISTEN");
  ::unsetenv("QVWARDEN_TOKEN");
  ::unsetenv("QVWARDEN_NAME");
  ::unsetenv("QVWARDEN_INITCAPS");
  ::unsetenv("QVWARDEN_CONFIG_JSON");
  // No rotated credential there, so the token comes from the file alone.
  ::setenv("QVWARDEN_STATE", (scratchDir() + "/state").c_str(), 1);
  ::setenv("QVWARDEN_CONFIG", path.c_str(), 1);

  qv::Config cfg = qv::loadConfig();
  QV_FUZZ_CHECK(!cfg.stateDir.empty());
  QV_FUZZ_CHECK(!cfg.mode.empty());
  QV_FUZZ_CHECK(cfg.intervalSec >= 1);
  QV_FUZZ_CHECK(cfg.initWatchdog.is_null() || cfg.initWatchdog.is_object());
  if (!json) QV_FUZZ_CHECK(cfg.mode.size() == 1 && cfg.mode.front() == "endpoint");
  return 0;
}
