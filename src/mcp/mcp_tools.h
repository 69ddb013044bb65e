// The assistant's four tools: three that only read (a privacy-bounded view of
// the metrics, the service list with the firewall summary, one local broker's
// counters) and the one fixed service action, which the route lets through
// only for a caller allowed to act. Results are one indented JSON text; tool
// failures are results with isError set, never protocol errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/action_dispatch.h"
#include "json/json.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_snapshot.h"
#include "queues/queue_health.h"

namespace qv::mcp {

inline constexpr std::string_view kInvalidQueueArguments = "invalid queue monitor arguments";
inline constexpr size_t kMaxQueueScope = 1024;
inline constexpr size_t kMaxQueueName = 120;

// The tool list, in its fixed order.
Json mcpTools();

// Whether a tool only reads, so any authenticated caller may use it.
bool mcpReadOnlyTool(std::string_view name);

// The 18 keys an assistant sees of a snapshot: no agent, mount, interface or
// GPU name, no process, account or audit detail.
Json mcpMetricsProjection(const MetricsSnapshot& snapshot);

// {"firewall", "ips", "services"} of a snapshot.
Json mcpServiceStatus(const MetricsSnapshot& snapshot);

struct McpToolResult {
  std::string text;
  bool isError = false;
};

class McpToolbox {
 public:
  // All three must outlive the toolbox; it keeps no state of its own.
  McpToolbox(MetricsCollector& metrics, queues::QueueProber& queues, ActionDispatcher& actions);

  // One call on the exact tool name; `arguments` absent when the call has none.
  McpToolResult dispatch(std::string_view name, const std::optional<Json>& arguments);

 private:
  McpToolResult queueHealth(const std::optional<Json>& arguments);
  McpToolResult serviceAction(const std::optional<Json>& arguments);

  MetricsCollector& metrics_;
  queues::QueueProber& queues_;
  ActionDispatcher& actions_;
};

}  // namespace qv::mcp
