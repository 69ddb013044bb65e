// The service inventory watching real servers: nginx and Redis started by the
// scripts beside this file show up running and managed under their canonical
// names, and not running once stopped. The inventory finds servers by process
// name, so the collector reads a /proc view that leaves out every other
// process of the same name (another test's private server, say): the test
// tells its own server apart by the pid in its fixture's pid file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/clock.h"
#include "core/runners.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_routes.h"
#include "platform/procfs.h"
#include "platform/service_manager.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

struct RealService {
  std::string canonical;  // the inventory's name
  std::string script;     // tests/services/<script>.sh
  std::string process;    // executable the projection sees
  std::string initScript; // what makes it managed under SysV init
  std::string pidFile;    // the fixture's pid file, below its run directory
};

pid_t parentOf(int pid) {
  std::string stat = testing::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// A directory standing in for /proc: a link to every entry of the real one
// except the processes named `process` that are neither `own` nor its children.
class ProcView {
 public:
  ProcView(const std::string& process, pid_t own) {
    std::set<std::string> hidden;
    if (auto procs = platform::listProcesses()) {
      for (const auto& p : *procs) {
        bool named = std::find(p.names.begin(), p.names.end(), process) != p.names.end();
        if (named && p.pid != own && parentOf(p.pid) != own) hidden.insert(std::to_string(p.pid));
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (!hidden.contains(name)) std::filesystem::create_symlink(entry.path(), dir_.file(name));
    }
  }
  const std::string& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

pid_t pidFrom(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  return static_cast<pid_t>(std::atoi(testing::readWholeFile(file).c_str()));
}

// A fresh collector over the real host each time, as a new agent would see it.
Json servicesNow(const std::string& procRoot) {
  SystemCommandRunner runner;
  SystemClock clock;
  auto manager = platform::makeServiceManager(runner);
  MetricsEnvironment env;
  env.procRoot = procRoot;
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

void PrintTo(const RealService& svc, std::ostream* os) { *os << svc.canonical; }

class RealServiceTest : public ::testing::TestWithParam<RealService> {};

TEST_P(RealServiceTest, RunningThenStopped) {
  const auto& svc = GetParam();
  std::string dir = QV_SERVICES_RUN_DIR "/" + svc.script;
  if (!std::filesystem::exists(dir + "/port")) {
    QV_MISSING_PREREQUISITE(svc.script << " (service_" << svc.script << "_start) is not running");
  }
  ASSERT_EQ(script(svc, "status"), 0) << svc.script << " was not started by its fixture";
  const pid_t own = pidFrom(dir + "/" + svc.pidFile);
  ASSERT_GT(own, 0) << svc.pidFile;
  bool sysvManaged = !std::filesystem::exists("/run/systemd/system") &&
                     std::filesystem::exists("/etc/init.d/" + svc.initScript);

  Json answer = servicesNow(ProcView(svc.process, own).root());
  EXPECT_EQ(answer["schema"], 1);
  EXPECT_TRUE(answer.contains("firewall") && answer.contains("ips"));
  const Json* row = findService(answer, svc.canonical);
  ASSERT_NE(row, nullptr) << encodeJson(answer);
  EXPECT_EQ((*row)["running"], true);
  if (sysvManaged) {
    EXPECT_EQ((*row)["managed"], true) << "/etc/init.d/" << svc.initScript << " carries it";
  }

  ASSERT_EQ(script(svc, "stop"), 0);
  Json stopped = servicesNow(ProcView(svc.process, own).root());
  ASSERT_EQ(script(svc, "start"), 0) << "restarted for the fixture's own stop";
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
                         ::testing::Values(RealService{"nginx", "nginx", "nginx", "nginx", "nginx.pid"},
                                           RealService{"redis", "redis", "redis-server", "redis-server",
                                                       "redis.pid"}),
                         [](const auto& info) { return info.param.canonical; });

}  // namespace
}  // namespace qv
