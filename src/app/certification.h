// The read-only certification report ("--certify-read-only"): shows that the
// agent can observe remote-access products (AnyDesk, Tailscale) but can never
// be asked to act on them. ok is false when the catalogue would allow it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "metrics/service_inventory.h"
#include "platform/command_runner.h"

namespace qv {

struct CertificationProduct {
  std::string observation;  // "running", "installed-stopped" or "not-observed"
  bool managed = false;
  bool remoteActionAllowed = false;
};

struct ReadOnlyCertification {
  int schema = 1;
  bool ok = false;
  std::string version;
  std::string os;
  std::string arch;
  CertificationProduct anydesk;
  CertificationProduct tailscale;
};

using ActionAllowedTest = std::function<bool(std::string_view)>;

CertificationProduct certificationProductObservation(const std::vector<Service>& services, std::string_view product,
                                                     const ActionAllowedTest& allowed);
ReadOnlyCertification readOnlyCertification(const std::vector<Service>& services, const ActionAllowedTest& allowed);
// One JSON object and a newline, keys in field order.
std::string readOnlyCertificationText(const ReadOnlyCertification& report);

// Detects this host's services, writes the report, and returns the exit
// status: 0 when ok and written, else 1.
int writeReadOnlyCertification(std::ostream& out, CommandRunner& runner, Clock& clock);

}  // namespace qv
