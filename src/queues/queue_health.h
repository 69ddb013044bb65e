// Queue health: the counters of a message broker on this host, read from its
// own administration tool or its local HTTP admin interface on 127.0.0.1,
// never with credentials, read-only, within short time limits and bounded
// output. One record per check, served on "/queues" and to the assistant
// endpoint's queue tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "json/json.h"
#include "platform/command_runner.h"

namespace qv::queues {

struct QueueEntity {
  std::string id;
  std::string name;
  std::string scope;
  std::string level = "healthy";
  // Counters a provider sets are always written (0 when its source lacks
  // them); the others are left out.
  std::optional<int64_t> ready;
  std::optional<int64_t> inFlight;
  std::optional<int64_t> consumers;
  std::optional<int64_t> lag;
  std::optional<int64_t> deadLetter;
  std::string detail;
};

struct QueueHealth {
  std::string id;
  std::string name;
  std::string provider;
  std::string endpointLabel;
  std::string level = "healthy";
  std::string summary;
  std::vector<QueueEntity> entities;
  int64_t checkedAt = 0;
  std::string error;  // left out when empty
};

// The record's JSON form, keys in the order of the record.
Json queueHealthJson(const QueueHealth& health);

struct QueueProberOptions {
  // The search path for broker tools; empty: the agent's own PATH.
  std::string searchPath;
};

// Runs one probe per call; probes share no state, so one prober serves
// every request thread.
class QueueProber {
 public:
  QueueProber(CommandRunner& runner, Clock& clock, QueueProberOptions options = {});

  // `provider` lower case and trimmed; `name` the display name to use.
  QueueHealth collectLocalQueue(const std::string& provider, int port, const std::string& scope,
                                const std::string& name);

 private:
  CommandRunner& runner_;
  Clock& clock_;
  QueueProberOptions options_;
};

}  // namespace qv::queues
