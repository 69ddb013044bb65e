// Which well-known server products exist on the host, whether each runs and
// whether the service manager carries it (so the agent could restart it).
// Also the one mapping from the many service, process and package names of a
// product to its canonical name, used by the action catalogue and the watchdog.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procfs.h"
#include "platform/service_manager.h"

namespace qv {

struct Service {
  std::string name;  // canonical
  bool running = false;
  bool managed = false;
};

struct ServiceInventoryInfo {
  std::string manager;  // "systemd" or "sysv"
  bool available = false;
  bool complete = false;
};

struct ServiceDetection {
  std::vector<Service> services;  // sorted by name
  ServiceInventoryInfo inventory;
};

// Trimmed, lower-cased and looked up in the alias table; "" when not listed.
std::string canonicalServiceObservationName(std::string_view name);

// Name tests for versioned database services (input already lower case).
bool isWindowsMySQLServerServiceName(std::string_view name);
bool isWindowsPostgreSQLServerServiceName(std::string_view name);

// One row of a name table: a canonical name and the names that carry it,
// tried left to right. A name may hold one "*" standing for any text.
struct ServiceNameRow {
  std::string_view canonical;
  std::vector<std::string_view> names;
};
const std::vector<ServiceNameRow>& windowsServiceNameTable();
const std::vector<ServiceNameRow>& processNameTable();
// Unit and init-script names on Linux.
const std::vector<ServiceNameRow>& linuxServiceNameTable();
// Executable names that only Linux hosts show, beside the process table.
const std::vector<ServiceNameRow>& linuxProcessNameTable();

bool serviceNameMatches(std::string_view pattern, std::string_view name);

// Rows from the installed services (the first matching name of a table row
// counts; a pattern counts every installed name it matches) and from the
// running processes (lower-case names). Sorted by name.
std::vector<Service> classifyLinuxServices(const std::vector<platform::InstalledService>& installed,
                                           const std::set<std::string>& processes);

// The lower-case names of a process list.
std::set<std::string> processNameSet(const std::vector<platform::ProcessEntry>& processes);

struct ServiceInventorySources {
  platform::ServiceManager* manager = nullptr;
  // The running processes; nullopt when they could not be listed.
  std::function<std::optional<std::vector<platform::ProcessEntry>>()> processes;
  // "mysql" when a genuine MySQL (on Linux: MariaDB) server is installed.
  std::function<std::string()> databaseServerKind;
  std::function<bool()> t3Running;
};

// detectServicesWithStatus over the given sources.
ServiceDetection detectServicesWithStatus(const ServiceInventorySources& sources);
// The same with the process list already taken by the caller.
ServiceDetection detectServicesWithStatus(const ServiceInventorySources& sources,
                                          const std::optional<std::vector<platform::ProcessEntry>>& processes);

}  // namespace qv
