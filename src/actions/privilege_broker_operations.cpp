/*
 * Carries out an already validated broker request with the broker's rights. execute matches the op
 * exactly as received and sends power operations to the Power object, service verbs to
 * serviceMutation and the socket owner read to socketOwnersResponse; any other op gets an
 * unsupported refusal. For a service verb, the manager's candidate list is narrowed by
 * resolveActionTarget to one installed name, and only that name reaches manager_.mutate.
 */
#include "actions/privilege_broker_operations.h"

#include <algorithm>
#include <utility>

#include "actions/service_candidates.h"
#include "metrics/service_inventory.h"

namespace qv::broker {

bool carriesCatalogueName(std::string_view installedName, std::string_view catalogueName) {
  // A catalogue name may have several rows, so every row with that canonical name is scanned, and
  // any one matching pattern is enough.
  for (const auto& row : linuxServiceNameTable()) {
    if (row.canonical != catalogueName) continue;
    for (auto pattern : row.names) {
      if (serviceNameMatches(pattern, installedName)) return true;
    }
  }
  return false;
}

ActionTarget resolveActionTarget(const std::vector<platform::InstalledService>& installed,
                                 std::string_view service, std::string_view verb) {
  std::vector<platform::InstalledService> candidates;
  for (const auto& svc : installed) {
    if (carriesCatalogueName(svc.name, service)) candidates.push_back(svc);
  }
  if (candidates.empty()) return {"", std::string(kNotRegistered)};
  // Running services sort before stopped ones, each group by name. For example, running "x2",
  // stopped "x1" and running "x3" sort as x2, x3, x1, so "stop" acts on x2 and "start" acts on x1.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.running != b.running) return a.running;
    return a.name < b.name;
  });
  const bool start = verb == "start";
  for (const auto& c : candidates) {
    if (c.running && !start) return {c.name, ""};
    if (!c.running && start) return {c.name, ""};
  }
  // Reached only when no candidate is in a state the verb can change: all of them running for
  // start, or none running for any other verb.
  return {"", std::string(start ? kAlreadyRunning : kNotRunning)};
}

BrokerResponse BrokerOperations::serviceMutation(std::string_view service, std::string_view verb) {
  BrokerResponse response;
  std::string svc = normalizedBrokerField(service);
  std::string act = normalizedBrokerField(verb);
  auto candidates = catalogueCandidates(manager_, svc);
  if (!candidates) {
    response.output = std::string(kInventoryUnavailable);
    return response;
  }
  ActionTarget target = resolveActionTarget(*candidates, svc, act);
  if (target.name.empty()) {
    response.output = std::move(target.refusal);
    return response;
  }
  auto done = manager_.mutate(target.name, act);
  response.ok = done.ok;
  response.output = std::move(done.output);
  return response;
}

BrokerResponse socketOwnersResponse(const SocketOwnerSource& source) {
  // The deadline is fixed before the unix socket dump runs, so the dump's own time also counts
  // against walkBudget.
  auto deadline = std::chrono::steady_clock::now() + source.walkBudget;
  platform::UnixSocketTable unixTable =
      source.unixSockets ? source.unixSockets() : platform::readUnixSocketTable();
  platform::SocketOwnerTable table =
      platform::readSocketOwnerTable(source.procRoot, unixTable, kSocketOwnersRowLimit, deadline);
  BrokerResponse response;
  if (!table.accessible) {
    response.output = std::string(kSocketOwnersUnreadable);
    return response;
  }
  response.ok = true;
  response.output = encodeSocketOwners(table);
  return response;
}

BrokerResponse BrokerOperations::execute(const BrokerRequest& request) {
  BrokerResponse response;
  // The op exactly as received: validation forgives surrounding space, execution does not.
  if (request.op == kOpFlushDns) {
    auto r = power_.flushDns();
    response.ok = r.ok;
    response.output = std::move(r.output);
  } else if (request.op == kOpReboot) {
    auto r = power_.reboot();
    response.ok = r.ok;
    response.output = std::move(r.output);
  } else if (request.op == kOpServiceAction) {
    return serviceMutation(request.service, request.action);
  } else if (request.op == kOpSocketOwners) {
    return socketOwnersResponse(owners_);
  } else {
    response.output = std::string(kUnsupportedOperation);
  }
  return response;
}

}  // namespace qv::broker
