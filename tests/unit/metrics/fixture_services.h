// A SysV service manager over a fixture tree: init scripts for the given
// names, and for running ones a pid file naming a fixture process.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_manager.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_runner.h"

namespace qv::testing {

class FixtureServices {
 public:
  explicit FixtureServices(std::vector<std::pair<std::string, bool>> services) {
    int pid = 30000;
    dir_.write("init.d/.keep", "");
    for (const auto& [name, running] : services) {
      dir_.write("init.d/" + name, "#!/bin/sh\n", 0755);
      ++pid;
      if (running) dir_.write("proc/" + std::to_string(pid) + "/comm", name + "\n");
      dir_.write("run/" + name + ".pid", std::to_string(pid) + "\n");
    }
  }
  // A manager whose listing fails (no init directory) when `broken`.
  std::unique_ptr<platform::ServiceManager> manager(bool broken = false) {
    platform::ServiceManagerPaths paths;
    paths.systemdRunDir = dir_.file("no-systemd");
    paths.initDir = broken ? dir_.file("missing") : dir_.file("init.d");
    paths.runDir = dir_.file("run");
    paths.procRoot = dir_.file("proc");
    return platform::makeServiceManager(runner_, paths);
  }

 private:
  TempDir dir_;
  FakeRunner runner_;
};

}  // namespace qv::testing
