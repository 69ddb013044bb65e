#include "broker_stand_in.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool writeExecutable(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  // Checks the stream after close so a failed write or flush also counts, and only then sets mode
  // 0755.
  return out && ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace

std::unique_ptr<BrokerWithStandIns> BrokerWithStandIns::start(const std::string& dir,
                                                              std::vector<std::string> extraEnv) {
  std::unique_ptr<BrokerWithStandIns> broker(new BrokerWithStandIns());
  const std::string standIns = dir + "/standins";
  broker->standIns_ = standIns;
  broker->socket_ = dir + "/socket/broker.sock";
  broker->log_ = dir + "/power.log";
  std::error_code ec;
  std::filesystem::create_directories(standIns, ec);
  if (ec) {
    broker->failure_ = "cannot create " + standIns + ": " + ec.message();
    return broker;
  }
  for (const std::string& tool : standInPrograms()) {
    if (!writeExecutable(standIns + "/" + tool,
                         "#!/bin/sh\necho \"" + tool + " $*\" >> " + broker->log_ + "\n")) {
      broker->failure_ = "cannot write the stand-in " + tool;
      return broker;
    }
  }
  std::vector<std::string> env{"PATH=" + standIns + ":" + kSystemPath,
                               "INVOCATION_ID=qv-broker-test", broker->socketVariable()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  broker->process_ = RunningProcess::start({QV_AGENT_BINARY, "--broker-service"}, env);
  if (!broker->process_) {
    broker->failure_ = "the broker did not start";
    return broker;
  }
  // 400 checks 25 ms apart, about 10 seconds; the socket is checked once more afterwards, so one
  // appearing during the last wait still counts.
  for (int i = 0; i < 400 && !std::filesystem::exists(broker->socket_); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  broker->ready_ = std::filesystem::exists(broker->socket_);
  if (!broker->ready_) broker->failure_ = "no broker socket after 10 s";
  return broker;
}

BrokerWithStandIns::~BrokerWithStandIns() {
  if (!process_) return;
  process_->sendSignal(SIGTERM);
  (void)process_->wait(10s);
}

std::string BrokerWithStandIns::error() const {
  if (ready_) return "";
  return failure_ + (process_ ? ": " + process_->err() : "");
}

std::vector<std::string> BrokerWithStandIns::recorded() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qv::testing
