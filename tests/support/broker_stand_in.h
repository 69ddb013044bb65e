// The root broker as a child of a test, with recording stand-ins for every
// power and resolver program it could reach placed first on its PATH, so a
// reboot or a DNS flush asked for by a test only appends a line to a log.
// The broker serves only under a service manager, hence INVOCATION_ID.
//
//   auto broker = BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_INIT_DIR=" + init});
//   ASSERT_TRUE(broker->ready()) << broker->error();
//   agent env: broker->socketVariable();  later: EXPECT_EQ(broker->recorded(), ...)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process_runner.h"

namespace qv::testing {

class BrokerWithStandIns {
 public:
  // Creates `dir` (stand-ins, log and socket live below it), starts the broker
  // with `extraEnv` added and waits (bounded) for its socket.
  static std::unique_ptr<BrokerWithStandIns> start(const std::string& dir,
                                                   std::vector<std::string> extraEnv = {});
  // SIGTERM, then a bounded wait; the group is killed if it does not end.
  ~BrokerWithStandIns();
  BrokerWithStandIns(const BrokerWithStandIns&) = delete;
  BrokerWithStandIns& operator=(const BrokerWithStandIns&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready (with the broker's standard error), "" when it is.
  std::string error() const;

  const std::string& socketPath() const { return socket_; }
  // "QVWARDEN_BROKER_SOCKET=..." for the agent's environment.
  std::string socketVariable() const { return "QVWARDEN_BROKER_SOCKET=" + socket_; }
  // One line per stand-in call, "{program} {args}" ("shutdown -r now").
  std::vector<std::string> recorded() const;
  const std::string& logPath() const { return log_; }
  const std::string& standInDir() const { return standIns_; }

  RunningProcess& process() { return *process_; }

 private:
  BrokerWithStandIns() = default;

  std::string socket_;
  std::string log_;
  std::string standIns_;
  std::string failure_;
  bool ready_ = false;
  std::unique_ptr<RunningProcess> process_;
};

// The programs the stand-in directory holds.
inline const std::vector<std::string>& standInPrograms() {
  static const std::vector<std::string> programs{"shutdown", "systemctl", "resolvectl",
                                                 "nscd",     "reboot",    "poweroff"};
  return programs;
}

}  // namespace qv::testing
