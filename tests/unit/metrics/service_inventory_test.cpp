/*
 * Tests how service and process names map to canonical names, how Windows database service names
 * are recognised, that the name tables agree with each other, how Linux units and processes are
 * classified, and detectServicesWithStatus with a fixture service manager. units() turns (name,
 * running) pairs into installed services. render() flattens the result into "name+run+mgd " tokens
 * so each case compares a single string.
 */
#include "metrics/service_inventory.h"

#include <gtest/gtest.h>

#include "unit/metrics/fixture_services.h"

namespace qv {
namespace {

TEST(CanonicalNameTest, AliasesOfEveryKind) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Input is trimmed and case-folded, as " Apache2 " and "MariaDB" show. A php-fpm version outside
  // the known set, an unknown name, an empty name and a ".service" suffix all give "".
  std::vector<Case> cases = {
      {"httpd", "apache"},         {" Apache2 ", "apache"},     {"postgres", "postgresql"},
      {"php8.3-fpm", "php-fpm"},   {"redis-server", "redis"},   {"MariaDB", "mysql"},
      {"mariadbd", "mysql"},       {"tailscaled", "tailscale"}, {"prometheus-node-exporter", "node-exporter"},
      {"grafana-server", "grafana"}, {"next-server", "nodejs"}, {"pihole-FTL", "pihole"},
      {"php9.9-fpm", ""},          {"sshd", ""},                {"", ""},
      {"nginx.service", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalServiceObservationName(c.in), c.want) << c.in;
}

TEST(DatabaseServiceNameTest, VersionedNames) {
  struct Case {
    const char* name;
    bool mysql;
    bool postgresql;
  };
  // MySQL accepts the bare name or exactly 2 or 4 trailing digits: "mysql8" and "mysql12345" fail.
  // PostgreSQL accepts the bare name or an -x64-/-x86- suffix followed by 1 or 2 digits.
  std::vector<Case> cases = {
      {"mysql", true, false},          {"mysql80", true, false},           {"mysql8034", true, false},
      {"mysql8", false, false},        {"mysql12345", false, false},       {"mysqlxx", false, false},
      {"postgresql", false, true},     {"postgresql-x64-16", false, true}, {"postgresql-x86-9", false, true},
      {"postgresql-x64-", false, false}, {"postgresql-x64-1234", false, false}, {"postgresql-x64-1a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWindowsMySQLServerServiceName(c.name), c.mysql) << c.name;
    EXPECT_EQ(isWindowsPostgreSQLServerServiceName(c.name), c.postgresql) << c.name;
  }
}

TEST(TablesTest, EveryCanonicalNameOfTheLinuxTablesIsKnown) {
  // The Linux rows must land on names the rest of the agent understands:
  // either an alias target or a name the described tables already use.
  std::set<std::string> known;
  // Collects every canonical name used by the Windows service table and the process table.
  for (const auto* table : {&windowsServiceNameTable(), &processNameTable()}) {
    for (const auto& row : *table) known.insert(std::string(row.canonical));
  }
  for (const auto* table : {&linuxServiceNameTable(), &linuxProcessNameTable()}) {
    for (const auto& row : *table) {
      std::string c(row.canonical);
      // A Linux row passes if another table uses its name, or if canonicalising the name returns
      // it unchanged.
      EXPECT_TRUE(known.contains(c) || canonicalServiceObservationName(c) == c) << c;
    }
  }
}

std::vector<platform::InstalledService> units(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<platform::InstalledService> out;
  // Each pair sets the name and running flag, and the third field is always true.
  for (auto [n, r] : list) out.push_back(platform::InstalledService{n, r, true});
  return out;
}

std::string render(const std::vector<Service>& services) {
  std::string out;
  for (const auto& s : services) {
    // Each service adds its name, "+run" if running and "+mgd" if managed, then a space. An empty
    // list renders as "".
    out += s.name + (s.running ? "+run" : "") + (s.managed ? "+mgd" : "") + " ";
  }
  return out;
}

TEST(ClassifyTest, LinuxUnitsAndProcesses) {
  struct Case {
    const char* what;
    std::vector<platform::InstalledService> installed;
    std::set<std::string> processes;
    std::string want;
  };
  // Summarising the cases: a matching process makes a service running, and an installed unit makes
  // it managed. PostgreSQL cluster units (name@instance) decide whether it runs, overriding the
  // umbrella unit's flag, while the bare template "postgresql@" does not count. Only the first
  // installed name of a row is used, output is sorted by name, and unknown names are dropped.
  std::vector<Case> cases = {
      {"stopped unit, running process: managed and running", units({{"nginx", false}}), {"nginx"},
       "nginx+run+mgd "},
      {"process without unit: running, not managed", {}, {"node"}, "nodejs+run "},
      {"the cluster units tell whether PostgreSQL runs",
       units({{"postgresql", true}, {"postgresql@15-main", false}}), {}, "postgresql+mgd "},
      {"any running cluster counts", units({{"postgresql@15-main", false}, {"postgresql@16-main", true}}), {},
       "postgresql+run+mgd "},
      {"umbrella alone", units({{"postgresql", true}}), {}, "postgresql+run+mgd "},
      {"template name itself is no instance", units({{"postgresql@", true}}), {}, ""},
      {"versioned php-fpm unit and executable", units({{"php8.2-fpm", false}}), {"php-fpm8.2"},
       "php-fpm+run+mgd "},
      {"MariaDB unit is the MySQL server", units({{"mariadb", true}}), {}, "mysql+run+mgd "},
      {"mariadbd process", {}, {"mariadbd"}, "mysql+run "},
      {"symlinked redis seen under its start name", units({{"redis-server", false}}),
       {"redis-check-rdb", "redis-server"}, "redis+run+mgd "},
      {"ssh unit", units({{"ssh", true}}), {}, "sshd+run+mgd "},
      {"only the first installed name of a row counts", units({{"grafana-server", false}, {"grafana", true}}), {},
       "grafana+mgd "},
      {"sorted by name", units({{"tailscaled", true}, {"apache2", false}}), {"anydesk"},
       "anydesk+run apache+mgd tailscale+run+mgd "},
      {"unknown units are not reported", units({{"cron", true}, {"dbus", true}}), {"bash"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(classifyLinuxServices(c.installed, c.processes)), c.want) << c.what;
}

TEST(DetectTest, MysqlNeedsAVerifiedServerAndT3IsAppended) {
  // Both units are listed as running, and the only process is mysqld.
  testing::FixtureServices fixture({{"mysql", true}, {"nginx", true}});
  auto mgr = fixture.manager();
  std::vector<platform::ProcessEntry> procs = {{10, "mysqld", {"mysqld"}}};
  struct Case {
    const char* what;
    std::string kind;
    bool t3;
    std::string want;
  };
  // mysql is dropped unless databaseServerKind reports "mysql". t3code is added as running, but
  // not managed, when t3Running is true, and it sorts after nginx.
  std::vector<Case> cases = {
      {"no verified server: mysql removed", "", false, "nginx+run+mgd "},
      {"verified server", "mysql", false, "mysql+run+mgd nginx+run+mgd "},
      {"t3 sorted in", "", true, "nginx+run+mgd t3code+run "},
  };
  for (const auto& c : cases) {
    ServiceInventorySources src;
    src.manager = mgr.get();
    // These lambdas capture c by reference and are called inside detectServicesWithStatus, during
    // the same loop iteration.
    src.databaseServerKind = [&] { return c.kind; };
    src.t3Running = [&] { return c.t3; };
    auto got = detectServicesWithStatus(src, procs);
    EXPECT_EQ(render(got.services), c.want) << c.what;
    // Every case checks that the manager is reported as "sysv".
    EXPECT_EQ(got.inventory.manager, "sysv");
    EXPECT_TRUE(got.inventory.available && got.inventory.complete);
  }

  // A listing that failed and no process list: nothing to report, flags false.
  auto broken = fixture.manager(true);
  ServiceInventorySources src;
  src.manager = broken.get();
  auto got = detectServicesWithStatus(src, std::nullopt);
  EXPECT_EQ(render(got.services), "");
  EXPECT_FALSE(got.inventory.available || got.inventory.complete);
  // Processes still count when the listing failed.
  EXPECT_EQ(render(detectServicesWithStatus(src, procs).services), "");
  src.databaseServerKind = [] { return std::string("mysql"); };
  // Once the server is verified, mysql shows as running but not managed, since the failed listing
  // supplied no unit.
  EXPECT_EQ(render(detectServicesWithStatus(src, procs).services), "mysql+run ");
}

}  // namespace
}  // namespace qv
