// A private server started by one of the tests/services scripts for the
// length of one test, and stopped by its own pid when the test ends. For
// tests that run serially: a second redis-server or nginx beside the shared
// fixture's would be seen by the tests that find services by process name.
//
//   testing::PrivateService redis(QV_SERVICES_SCRIPTS "/redis.sh", dir.file("redis"));
//   ASSERT_TRUE(redis.port()) << redis.output();
#pragma once

#include <chrono>
#include <regex>
#include <string>

#include "process_runner.h"

namespace qv::testing {

class PrivateService {
 public:
  PrivateService(std::string script, std::string dir) : script_(std::move(script)), dir_(std::move(dir)) {
    auto started = run("start");
    output_ = started.out + started.err;
    std::smatch m;
    if (started.status == 0 && std::regex_search(output_, m, std::regex("port=([0-9]+)"))) {
      port_ = std::stoi(m[1]);
    }
  }
  ~PrivateService() { (void)run("stop"); }
  PrivateService(const PrivateService&) = delete;
  PrivateService& operator=(const PrivateService&) = delete;

  // The announced port; 0 when the server did not start (or its program is
  // not installed: output() then says "skip: ...").
  int port() const { return port_; }
  const std::string& output() const { return output_; }
  const std::string& dir() const { return dir_; }

 private:
  ProcessResult run(const std::string& command) {
    return runProcess({"/bin/bash", script_, command, dir_}, pathOnlyEnvironment(),
                      std::chrono::seconds(60));
  }

  std::string script_;
  std::string dir_;
  std::string output_;
  int port_ = 0;
};

}  // namespace qv::testing
