/*
 * Probes one local message broker per call and fills a QueueHealth record. collectLocalQueue
 * stamps the record and checks the port. It then picks a provider branch that either runs the
 * broker's command-line tool through queueCommand or queries its HTTP admin interface with
 * loopbackJSONQuery. The raw answer goes to a reader in queue_providers, which adds entities and a
 * summary or calls markFailed. queueHealthJson then turns the record into the JSON served to
 * callers.
 */
#include "queues/queue_health.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "queues/loopback_json_query.h"
#include "queues/queue_command.h"
#include "queues/queue_executable.h"
#include "queues/queue_numbers.h"
#include "queues/queue_providers.h"

namespace qv::queues {

namespace {

// Strips leading and trailing slashes and spaces, so " /public/default/ " becomes
// "public/default". Text made only of those characters yields an empty view.
std::string_view trimSlashesAndSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of("/ ");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of("/ ");
  return text.substr(begin, end - begin + 1);
}

// Lists a Pulsar tenant/namespace's persistent topics, then fetches each topic's stats and keeps
// those pulsarTopicEntity can read. A failed listing fails the record; a failed stats query only
// drops that topic.
void collectPulsar(int port, const std::string& scope, QueueHealth& health) {
  auto parts = splitText(trimSlashesAndSpaces(scope), "/");
  // Both halves must pass safeQueueName because they go straight into the admin URL path.
  if (parts.size() != 2 || !safeQueueName(parts[0]) || !safeQueueName(parts[1])) {
    markFailed(health, "enter a tenant/namespace scope");
    return;
  }
  const std::string base =
      "/admin/v2/persistent/" + std::string(parts[0]) + "/" + std::string(parts[1]);
  Json topics;
  std::string error = loopbackJSONQuery(port, base, {}, topics);
  if (error.empty() && !topics.is_array()) error = "the admin API gave no topic list";
  if (!error.empty()) {
    markFailed(health, error);
    return;
  }
  size_t queried = 0;
  for (const Json& topic : topics) {
    // At most kMaxProbedItems stats queries are made. Names skipped as unsafe do not count toward
    // the limit, but a failed query does.
    if (queried >= kMaxProbedItems) break;
    if (!topic.is_string()) continue;
    const std::string& text = topic.get_ref<const std::string&>();
    // The short name is the part after the last '/', so "a/b/t1" gives "t1". A name without '/' is
    // used whole.
    std::string topicName = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    if (!safeQueueName(topicName)) continue;
    ++queried;
    Json stats;
    if (!loopbackJSONQuery(port, base + "/" + topicName + "/stats", {}, stats).empty()) continue;
    if (auto entity = pulsarTopicEntity(text, topicName, scope, stats)) {
      health.entities.push_back(std::move(*entity));
    }
  }
  health.summary = std::to_string(health.entities.size()) + " topics";
}

// Optional counters appear in the JSON only when the provider set them, so a missing key means not
// measured rather than zero.
Json entityJson(const QueueEntity& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["scope"] = e.scope;
  out["level"] = e.level;
  if (e.ready) out["ready"] = *e.ready;
  if (e.inFlight) out["inFlight"] = *e.inFlight;
  if (e.consumers) out["consumers"] = *e.consumers;
  if (e.lag) out["lag"] = *e.lag;
  if (e.deadLetter) out["deadLetter"] = *e.deadLetter;
  out["detail"] = e.detail;
  return out;
}

}  // namespace

Json queueHealthJson(const QueueHealth& health) {
  Json out = Json::object();
  out["id"] = health.id;
  out["name"] = health.name;
  out["provider"] = health.provider;
  out["endpointLabel"] = health.endpointLabel;
  out["level"] = health.level;
  out["summary"] = health.summary;
  Json entities = Json::array();
  for (const auto& e : health.entities) entities.push_back(entityJson(e));
  out["entities"] = std::move(entities);
  out["checkedAt"] = health.checkedAt;
  if (!health.error.empty()) out["error"] = health.error;
  return out;
}

QueueProber::QueueProber(CommandRunner& runner, Clock& clock, QueueProberOptions options)
    : runner_(runner), clock_(clock), options_(std::move(options)) {}

QueueHealth QueueProber::collectLocalQueue(const std::string& provider, int port,
                                           const std::string& scope, const std::string& name) {
  QueueHealth health;
  health.id = provider;
  health.provider = provider;
  health.name = name;
  health.checkedAt = std::chrono::duration_cast<std::chrono::seconds>(
                         clock_.now().time_since_epoch())
                         .count();
  // An out-of-range port fails the record before any tool is looked up or run.
  if (port < 1 || port > 65535) {
    markFailed(health, "invalid local service port");
    return health;
  }
  // An empty configured search path falls back to the process PATH, which is read on every call.
  std::string searchPath = options_.searchPath;
  if (searchPath.empty()) {
    const char* path = std::getenv("PATH");
    if (path != nullptr) searchPath = path;
  }
  auto tool = [&](const std::string& name, const std::vector<std::string>& args) {
    return queueCommand(runner_, searchPath, name, args);
  };
  const std::string portText = std::to_string(port);
  const std::string address = "127.0.0.1:" + portText;

  if (provider == "rabbitmq") {
    auto run = tool("rabbitmqctl", {"-q", "list_queues", "name", "messages_ready", "messages_unacknowledged",
                                    "consumers", "state", "--formatter", "json"});
    if (!run.ok) {
      markFailed(health, run.error);
    } else {
      readRabbitQueues(run.output, health);
    }
  } else if (provider == "kafka") {
    // Picks the plain tool name when it resolves, otherwise the ".sh" name. If neither exists, the
    // resulting error names the ".sh" tool.
    std::string kafkaTool = queueExecutable("kafka-consumer-groups", searchPath).empty()
                                ? "kafka-consumer-groups.sh"
                                : "kafka-consumer-groups";
    auto run = tool(kafkaTool, {"--bootstrap-server", address, "--all-groups", "--describe"});
    if (!run.ok) {
      markFailed(health, run.error);
    } else {
      readKafkaGroups(run.output, health);
    }
  } else if (provider == "rocketmq") {
    auto run = tool("mqadmin", {"consumerProgress", "-n", address});
    if (!run.ok) {
      markFailed(health, run.error);
    } else {
      readRocketProgress(run.output, health);
    }
  } else if (provider == "redpanda") {
    Json ready;
    std::string error = loopbackJSONQuery(port, "/v1/status/ready", {}, ready);
    if (error.empty() && !ready.is_object()) error = "the admin API gave no readiness object";
    if (!error.empty()) {
      markFailed(health, error);
    } else {
      health.summary = "Local admin API is ready";
    }
  } else if (provider == "nats") {
    Json ignored;
    // A failing /healthz fails the whole record. /jsz is only tried once the server has answered
    // healthy.
    if (std::string error = loopbackJSONQuery(port, "/healthz", {}, ignored); !error.empty()) {
      markFailed(health, error);
      return health;
    }
    Json jsz;
    // Without JetStream metrics the record stays healthy with no entities, because only the health
    // endpoint is required.
    if (!loopbackJSONQuery(port, "/jsz", {{"limit", "200"}, {"streams", "true"}}, jsz).empty()) {
      health.summary = "NATS healthy; JetStream metrics unavailable";
      return health;
    }
    readNatsJsz(jsz, health);
  } else if (provider == "celery") {
    Json workers;
    if (std::string error = loopbackJSONQuery(port, "/api/workers", {}, workers); !error.empty()) {
      markFailed(health, error);
    } else {
      readFlowerWorkers(workers, health);
    }
  } else if (provider == "redis-streams") {
    // Each comma-separated item counts toward kMaxProbedItems, unsafe or blank ones included, so
    // at most 40 items are looked at.
    size_t considered = 0;
    for (std::string_view item : splitText(scope, ",")) {
      if (considered++ >= kMaxProbedItems) break;
      std::string stream(trimSpace(item));
      if (!safeQueueName(stream)) continue;
      auto run = tool("redis-cli", {"--no-auth-warning", "-h", "127.0.0.1", "-p", portText, "--raw", "XINFO",
                                    "GROUPS", stream});
      // A stream whose XINFO run fails is still listed, as a critical entity. The record's own
      // level is not changed by it.
      health.entities.push_back(redisStreamEntity(stream, run));
    }
    if (health.entities.empty()) {
      markFailed(health, "enter one or more safe stream names");
    } else {
      health.summary = std::to_string(health.entities.size()) + " streams";
    }
  } else if (provider == "pulsar") {
    collectPulsar(port, scope, health);
  } else {
    // Any other provider name, the empty one included, ends in this failure.
    markFailed(health,
               "This provider needs its cloud/admin credential on the Mac, or is not available through the "
               "credential-free remote helper.");
  }
  return health;
}

}  // namespace qv::queues
