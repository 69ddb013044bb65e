/*
 * Describes and runs the MCP tools. mcpTools builds the advertised list, with input schemas whose
 * limits match the checks in queueHealth, and mcpReadOnlyTool names the tools that the route lets
 * any signed caller use. McpToolbox::dispatch matches the exact tool name. It then either projects
 * a fresh metrics snapshot into a fixed key set, probes one local queue after checking and
 * normalising the arguments, or forwards a service action to the dispatcher. Each path returns
 * indented JSON or plain text with an error flag, and an unknown name becomes an error result.
 */
#include "mcp/mcp_tools.h"

#include <cstring>

#include "core/text.h"

namespace qv::mcp {
namespace {

// Each entry holds name, description and a JSON Schema under inputSchema; the schema is moved in.
Json toolEntry(std::string_view name, std::string_view description, Json schema) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["description"] = description;
  entry["inputSchema"] = std::move(schema);
  return entry;
}

// Tools without parameters still advertise an object schema with empty properties.
Json emptySchema() {
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

// An absent reading becomes JSON null rather than a missing key, so the projection always has the
// same keys.
Json orNull(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string indented(const Json& value) {
  return encodeJson(value, {.indent = 2});
}

}  // namespace

Json mcpTools() {
  Json tools = Json::array();
  tools.push_back(toolEntry(
      "get_metrics",
      "Privacy-bounded host metrics (no host, mount, interface, process, account, address, path, "
      "or log labels).",
      emptySchema()));
  tools.push_back(
      toolEntry("service_status", "Detected services plus ufw/fail2ban summary.", emptySchema()));
  // queueHealth does not check provider against this enum itself; it only trims and lowercases the
  // value and passes it to the prober.
  Json queueProperties = Json::object();
  queueProperties["provider"] = Json{
      {"type", "string"},
      {"enum",
       {"rabbitmq", "kafka", "nats", "redpanda", "celery", "redis-streams", "pulsar", "rocketmq"}}};
  // These bounds match the checks in queueHealth: port from 1 to 65535 and scope up to
  // kMaxQueueScope bytes.
  queueProperties["port"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}};
  queueProperties["scope"] = Json{{"type", "string"}, {"maxLength", kMaxQueueScope}};
  // queueHealth does not refuse a name longer than kMaxQueueName; it replaces that name with the
  // provider.
  queueProperties["name"] = Json{{"type", "string"}, {"maxLength", kMaxQueueName}};
  tools.push_back(toolEntry(
      "get_queue_health",
      "Read-only local queue/stream counters. Never reads message content and has no mutation "
      "operations.",
      Json{{"type", "object"},
           {"required", Json::array({"provider", "port"})},
           {"properties", std::move(queueProperties)}}));
  Json actionProperties = Json::object();
  // service has no enum here; which services may be acted on is left to the dispatcher.
  actionProperties["service"] = Json{{"type", "string"}};
  actionProperties["action"] =
      Json{{"type", "string"}, {"enum", {"restart", "reload", "start", "stop"}}};
  tools.push_back(
      toolEntry("service_action",
                "Gated: restart|reload|start|stop an allowlisted service (requires Allow actions).",
                Json{{"type", "object"},
                     {"required", Json::array({"service", "action"})},
                     {"properties", std::move(actionProperties)}}));
  return tools;
}

// The match is exact and case-sensitive. Any other string, empty or unknown names included, counts
// as not read-only and so goes through the mutation gate.
bool mcpReadOnlyTool(std::string_view name) {
  return name == "get_metrics" || name == "service_status" || name == "get_queue_health";
}

Json mcpMetricsProjection(const MetricsSnapshot& s) {
  // Keys inserted in sorted order, as the tool text lists them.
  Json j = Json::object();
  j["arch"] = s.arch;
  j["cpuPct"] = orNull(s.cpuPct);
  j["crashReporter"] =
      s.crashReporter ? Json{{"count", s.crashReporter->count}, {"cpuPct", s.crashReporter->cpuPct}}
                      : Json(nullptr);
  Json disks = Json::array();
  // Only used and total bytes of each disk are copied, so no mount path reaches the assistant.
  for (const auto& d : s.disks)
    disks.push_back(Json{{"usedBytes", d.usedBytes}, {"totalBytes", d.totalBytes}});
  j["disks"] = std::move(disks);
  j["firewall"] = toJson(s.firewall);
  Json gpus = Json::array();
  for (const auto& g : s.gpus) {
    // Each GPU is copied field by field, leaving out its name.
    gpus.push_back(Json{{"index", g.index},
                        {"vendor", g.vendor},
                        {"tempC", g.tempC},
                        {"utilPct", g.utilPct},
                        {"memUsedMB", g.memUsedMB},
                        {"memTotalMB", g.memTotalMB},
                        {"powerW", g.powerW},
                        {"fanPct", g.fanPct}});
  }
  j["gpus"] = std::move(gpus);
  j["intrusionPrevention"] = toJson(s.ips);
  j["issueEvents"] = s.issueEvents;
  j["load"] = s.load ? Json(*s.load) : Json(nullptr);
  j["mem"] = Json{{"usedBytes", s.mem.usedBytes}, {"totalBytes", s.mem.totalBytes}};
  // Only the count of interfaces that are up is exposed, never their names.
  j["net"] = Json{{"upInterfaces", s.net.upInterfaces}};
  j["os"] = s.os;
  j["persistentState"] = s.persistentState ? toJson(*s.persistentState) : Json(nullptr);
  j["power"] =
      s.power
          ? Json{{"watts", s.power->watts}, {"source", s.power->source}, {"scope", s.power->scope}}
          : Json(nullptr);
  j["schema"] = s.schema;
  Json services = Json::array();
  for (const auto& svc : s.services) services.push_back(toJson(svc));
  j["services"] = std::move(services);
  j["temperatureC"] = orNull(s.temperatureC);
  j["uptimeSec"] = s.uptimeSec;
  return j;
}

Json mcpServiceStatus(const MetricsSnapshot& s) {
  Json j = Json::object();
  j["firewall"] = toJson(s.firewall);
  // This view uses the key "ips", while the metrics projection names the same data
  // "intrusionPrevention".
  j["ips"] = toJson(s.ips);
  Json services = Json::array();
  for (const auto& svc : s.services) services.push_back(toJson(svc));
  j["services"] = std::move(services);
  return j;
}

McpToolbox::McpToolbox(MetricsCollector& metrics, queues::QueueProber& queues,
                       ActionDispatcher& actions)
    : metrics_(metrics), queues_(queues), actions_(actions) {}

McpToolResult McpToolbox::dispatch(std::string_view name, const std::optional<Json>& arguments) {
  // The two snapshot tools ignore arguments, and each call collects a fresh snapshot.
  if (name == "get_metrics")
    return {indented(mcpMetricsProjection(metrics_.collectMetrics())), false};
  if (name == "service_status")
    return {indented(mcpServiceStatus(metrics_.collectMetrics())), false};
  if (name == "get_queue_health") return queueHealth(arguments);
  if (name == "service_action") return serviceAction(arguments);
  return {"unknown tool: " + std::string(name), true};
}

McpToolResult McpToolbox::queueHealth(const std::optional<Json>& arguments) {
  const McpToolResult invalid{std::string(kInvalidQueueArguments), true};
  // A call with no arguments is refused here. An explicit null gets past this line, but port stays
  // 0 and fails the range check below.
  if (!arguments) return invalid;
  std::string provider;
  int64_t port = 0;
  std::string scope;
  std::string name;
  // JSON null is the empty argument object, as a standard decoder reads it.
  if (!arguments->is_null()) {
    ObjectReader reader(*arguments, DecodeMode::kLenient, "arguments");
    reader.field("provider", provider)
        .field("port", port)
        .field("scope", scope)
        .field("name", name);
    if (!reader.finish()) return invalid;
  }
  // Length and NUL checks run on the raw scope before trimming, so surrounding spaces count toward
  // kMaxQueueScope.
  if (port < 1 || port > 65535 || scope.size() > kMaxQueueScope ||
      scope.find('\0') != std::string::npos) {
    return invalid;
  }
  provider = toLowerAscii(trimSpace(provider));
  // Trimmed before the length rule, so a name of spaces falls back to the
  // provider instead of reaching the probe as an empty display name.
  name = std::string(trimSpace(name));
  // For example, a name of "   " trims to empty and becomes the provider, and so does a 121-byte
  // name.
  if (name.empty() || name.size() > kMaxQueueName) name = provider;
  scope = std::string(trimSpace(scope));
  queues::QueueHealth health =
      queues_.collectLocalQueue(provider, static_cast<int>(port), scope, name);
  // The label is set from the requested port after the probe, overwriting that field on the
  // returned health.
  health.endpointLabel = "this server:" + std::to_string(port);
  // isError follows the probe's error text: an empty error string means success.
  return {indented(queues::queueHealthJson(health)), !health.error.empty()};
}

McpToolResult McpToolbox::serviceAction(const std::optional<Json>& arguments) {
  ActionReq req;
  req.op = "service_action";
  // Arguments that are missing or not an object leave service and arg empty, and the dispatcher is
  // still called.
  if (arguments && arguments->is_object()) {
    std::string service;
    std::string action;
    ObjectReader reader(*arguments, DecodeMode::kLenient, "arguments");
    reader.field("service", service).field("action", action);
    // A decoding failure leaves both empty; the dispatcher refuses that.
    if (reader.finish()) {
      req.service = std::move(service);
      req.arg = std::move(action);
    }
  }
  // Not audited here: the dispatcher's own checks (policy, catalogue, verb) apply.
  Outcome outcome = actions_.runActionFrom(req, "");
  // The dispatcher's output is passed back as the text, with isError the inverse of its ok flag.
  return {std::move(outcome.output), !outcome.ok};
}

}  // namespace qv::mcp
