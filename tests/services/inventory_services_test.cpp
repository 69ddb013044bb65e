// The service inventory watching real servers: nginx and Redis started by the
// scripts beside this file show up running and managed under their canonical
// names, and not running once stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "core/runners.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_routes.h"
#include "platform/procfs.h"
#include "platform/service_manager.h"

namespace qv {
namespace {

struct RealService {
  std::string canonical;  // the inventory's name
  std::string script;     // tests/services/<script>.sh
  std::string process;    // executable the projection sees
  std::string initScript; // what makes it managed under SysV init
};

// A fresh collector over the real host each time, as a new agent would see it.
Json servicesNow() {
  SystemCommandRunner runner;
  SystemClock clock;
  auto manager = platform::makeServiceManager(runner);
  MetricsEnvironment env;
  env.probeT3 = false;
  MetricsCollector collector(runner, clock, *manager, env, {});
  return servicesAnswer(collector.collectMetrics());
}

const Json* findService(const Json& answer, const std::string& name) {
  for (const auto& s : answer["services"]) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}

int script(const RealService& svc, const std::string& verb) {
  std::string cmd = "bash '" QV_SERVICES_SCRIPTS "/" + svc.script + ".sh' " + verb + " '" QV_SERVICES_RUN_DIR "/" +
                    svc.script + "' >/dev/null";
  return std::system(cmd.c_str());
}

bool otherProcessNamed(const std::string& name) {
  auto procs = platform::listProcesses();
  if (!procs) return false;
  for (const auto& p : *procs) {
    for (const auto& n : p.names) {
      if (n == name) return true;
    }
  }
  return false;
}

void PrintTo(const RealService& svc, std::ostream* os) { *os << svc.canonical; }

class RealServiceTest : public ::testing::TestWithParam<RealService> {};

TEST_P(RealServiceTest, RunningThenStopped) {
  const auto& svc = GetParam();
  std::string dir = QV_SERVICES_RUN_DIR "/" + svc.script;
  if (!std::filesystem::exists(dir + "/port")) GTEST_SKIP() << svc.script << " is not installed on this machine";
  ASSERT_EQ(script(svc, "status"), 0) << svc.script << " was not started by its fixture";
  bool sysvManaged = !std::filesystem::exists("/run/systemd/system") &&
                     std::filesystem::exists("/etc/init.d/" + svc.initScript);

  Json answer = servicesNow();
  EXPECT_EQ(answer["schema"], 1);
  EXPECT_TRUE(answer.contains("firewall") && answer.contains("ips"));
  const Json* row = findService(answer, svc.canonical);
  ASSERT_NE(row, nullptr) << encodeJson(answer);
  EXPECT_EQ((*row)["running"], true);
  if (sysvManaged) {
    EXPECT_EQ((*row)["managed"], true) << "/etc/init.d/" << svc.initScript << " carries it";
  }

  ASSERT_EQ(script(svc, "stop"), 0);
  Json stopped = servicesNow();
  bool another = otherProcessNamed(svc.process);
  ASSERT_EQ(script(svc, "start"), 0) << "restarted for the fixture's own stop";
  if (another) {
    GTEST_SKIP() << "another " << svc.process << " runs on this machine; the stopped state cannot be seen";
  }
  const Json* after = findService(stopped, svc.canonical);
  if (sysvManaged) {
    ASSERT_NE(after, nullptr) << "an installed service stays listed when stopped";
    EXPECT_EQ((*after)["running"], false);
    EXPECT_EQ((*after)["managed"], true);
  } else if (after != nullptr) {
    EXPECT_EQ((*after)["running"], false);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServiceTest,
                         ::testing::Values(RealService{"nginx", "nginx", "nginx", "nginx"},
                                           RealService{"redis", "redis", "redis-server", "redis-server"}),
                         [](const auto& info) { return info.param.canonical; });

}  // namespace
}  // namespace qv
