/*
 * Turns each broker's raw answer into QueueEntity rows and a summary on a QueueHealth record. Text
 * output is split into lines and whitespace fields. JSON is read through member, counter and
 * textMember, which give null, 0 or an empty string for absent keys or non-objects, so malformed
 * entries yield zero counters rather than errors. The list readers cap entities at
 * kMaxQueueEntities and sum with addSaturated. Only the RabbitMQ and Flower readers call
 * markFailed, when the top-level shape is wrong.
 */
#include "queues/queue_providers.h"

#include <map>
#include <utility>

#include "core/text.h"
#include "platform/line_fields.h"
#include "queues/queue_numbers.h"

namespace qv::queues {
namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

int64_t counter(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value ? jsonInt64(*value) : 0;
}

std::string textMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value ? jsonText(*value) : "";
}

std::vector<std::string_view> outputLines(std::string_view output) {
  auto lines = splitText(output, "\n");
  // Drops only the empty piece after a final line feed, so "a\nb\n" gives two lines. Blank lines
  // inside the output are kept.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line feed
  return lines;
}

}  // namespace

void markFailed(QueueHealth& health, std::string error) {
  health.level = "critical";
  health.summary = "Check failed";
  health.entities.clear();
  health.error = std::move(error);
}

void readRabbitQueues(std::string_view output, QueueHealth& health) {
  auto decoded = parseJson(output);
  if (!decoded || !decoded->is_array()) {
    markFailed(health, "rabbitmqctl returned an unreadable queue summary");
    return;
  }
  // Entries are read whatever their form; a non-object entry becomes an entity with an empty name
  // and zero counters.
  for (const Json& queue : *decoded) {
    if (health.entities.size() >= kMaxQueueEntities) break;
    QueueEntity e;
    e.id = e.name = textMember(queue, "name");
    e.ready = counter(queue, "messages_ready");
    e.inFlight = counter(queue, "messages_unacknowledged");
    e.consumers = counter(queue, "consumers");
    e.detail = textMember(queue, "state");
    health.entities.push_back(std::move(e));
  }
  health.summary = std::to_string(health.entities.size()) + " queues";
}

void readKafkaGroups(std::string_view output, QueueHealth& health) {
  struct Group {
    int64_t partitions = 0;
    int64_t lag = 0;
  };
  std::map<std::string, Group, std::less<>> groups;
  for (std::string_view line : outputLines(output)) {
    auto fields = platform::whiteSpaceFields(line);
    // Rows need at least six whitespace fields. The header row, which starts with GROUP in any
    // case, and short lines are skipped.
    if (fields.size() < 6 || equalFoldAscii(fields[0], "GROUP")) continue;
    // The sixth field is taken as the lag; a row such as "g1 t 0 10 15 5" adds 5 to g1 and counts
    // one partition.
    auto lag = parseInt64(fields[5]);
    if (!lag) continue;  // "-": no committed offset
    auto it = groups.find(fields[0]);
    if (it == groups.end()) {
      // Once 200 groups exist, rows of new groups are ignored, while known groups keep
      // accumulating.
      if (groups.size() >= kMaxQueueEntities) continue;
      it = groups.emplace(std::string(fields[0]), Group{}).first;
    }
    ++it->second.partitions;
    // Negative lags still count their partition but add nothing to the lag.
    if (*lag > 0) it->second.lag = addSaturated(it->second.lag, *lag);
  }
  for (const auto& [name, group] : groups) {
    QueueEntity e;
    e.id = e.name = name;
    e.lag = group.lag;
    e.detail = std::to_string(group.partitions) + " partitions";
    health.entities.push_back(std::move(e));
  }
  health.summary = std::to_string(health.entities.size()) + " consumer groups";
}

void readRocketProgress(std::string_view output, QueueHealth& health) {
  for (std::string_view line : outputLines(output)) {
    if (health.entities.size() >= kMaxQueueEntities) break;
    auto fields = platform::whiteSpaceFields(line);
    // Lines need three fields and must not start with "#". The first field is taken as the group
    // name.
    if (fields.size() < 3 || startsWith(fields[0], "#")) continue;
    std::optional<int64_t> diff;
    // Scans fields from the last one backward and takes the first integer, so "g1 t1 5 OK" gives 5
    // and "g1 t1 100 90 10" gives 10.
    for (size_t i = fields.size(); i-- > 0 && !diff;) diff = parseInt64(fields[i]);
    if (!diff || !safeQueueName(fields[0])) continue;
    QueueEntity e;
    e.id = e.name = std::string(fields[0]);
    e.lag = *diff < 0 ? 0 : *diff;
    e.detail = std::string(fields[1]);
    health.entities.push_back(std::move(e));
  }
  health.summary = std::to_string(health.entities.size()) + " consumer rows";
}

QueueEntity redisStreamEntity(const std::string& stream, const QueueCommandResult& run) {
  QueueEntity e;
  e.id = e.name = stream;
  std::string failure;
  // Blank output, from a stream with no groups, passes through to the parse below and gives 0
  // groups.
  if (!run.ok) {
    failure = run.error;
  } else if (!trimSpace(run.output).empty() && firstLine(run.output) != "name") {
    // redis-cli prints an error reply ("ERR no such key", "WRONGTYPE ...",
    // "NOAUTH ...") on standard output and still exits 0.
    failure = queueErrorText(run.output);
  }
  if (!failure.empty()) {
    e.level = "critical";
    e.detail = std::move(failure);
    return e;
  }
  // The reply is flat key/value lines per group (a nil value prints as an
  // empty line), so keys are only read at even positions: a group named
  // "pending" is a value, not a counter.
  auto lines = outputLines(run.output);
  int64_t groups = 0, pending = 0, consumers = 0;
  // Example: the lines name, g1, consumers, 2, pending, 3 give one group, 3 pending and 2
  // consumers.
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::string_view key = lines[i];
    std::string_view value = i + 1 < lines.size() ? lines[i + 1] : std::string_view();
    if (key == "name") {
      ++groups;
    } else if (key == "pending") {
      pending = addSaturated(pending, parseInt64(value).value_or(0));
    } else if (key == "consumers") {
      consumers = addSaturated(consumers, parseInt64(value).value_or(0));
    }
  }
  e.inFlight = pending;
  e.consumers = consumers;
  e.detail = std::to_string(groups) + " groups";
  return e;
}

void readNatsJsz(const Json& jsz, QueueHealth& health) {
  int64_t streams = counter(jsz, "streams");
  int64_t consumers = counter(jsz, "consumers");
  int64_t messages = counter(jsz, "messages");
  if (const Json* accounts = member(jsz, "account_details"); accounts && accounts->is_array()) {
    for (const Json& account : *accounts) {
      if (!account.is_object()) continue;
      const Json* details = member(account, "stream_detail");
      if (!details || !details->is_array()) continue;
      std::string accountName = textMember(account, "name");
      for (const Json& stream : *details) {
        // At the cap this breaks only the current account's loop; each later account also stops at
        // its first stream.
        if (health.entities.size() >= kMaxQueueEntities) break;
        if (!stream.is_object()) continue;
        QueueEntity e;
        e.name = textMember(stream, "name");
        e.id = accountName + "/" + e.name;
        e.scope = accountName;
        const Json* state = member(stream, "state");
        // A stream without a state object gets 0 messages and 0 consumers.
        e.ready = state ? counter(*state, "messages") : 0;
        e.consumers = state ? counter(*state, "consumer_count") : 0;
        health.entities.push_back(std::move(e));
      }
    }
  }
  // When no per-stream details were listed, one aggregate JetStream entity carries the top-level
  // totals.
  if (health.entities.empty()) {
    QueueEntity e;
    e.id = "jetstream";
    e.name = "JetStream";
    e.ready = messages;
    e.consumers = consumers;
    e.detail = std::to_string(streams) + " streams";
    health.entities.push_back(std::move(e));
  }
  health.summary = "JetStream: " + std::to_string(streams) + " streams \u00b7 " +
                   std::to_string(consumers) + " consumers";
}

void readFlowerWorkers(const Json& workers, QueueHealth& health) {
  if (!workers.is_object()) {
    markFailed(health, "Flower returned an unreadable worker list");
    return;
  }
  // Only the keys are used, as worker names. Each listed worker is shown as online, and its value
  // is not read.
  for (const auto& [name, value] : workers.items()) {
    if (health.entities.size() >= kMaxQueueEntities) break;
    QueueEntity e;
    e.id = e.name = name;
    e.detail = "online";
    health.entities.push_back(std::move(e));
  }
  health.summary = std::to_string(health.entities.size()) + " workers";
}

std::optional<QueueEntity> pulsarTopicEntity(const std::string& topic, const std::string& topicName,
                                             const std::string& scope, const Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  int64_t backlog = 0, consumers = 0;
  if (const Json* subs = member(stats, "subscriptions"); subs && subs->is_object()) {
    for (const auto& [name, sub] : subs->items()) {
      if (!sub.is_object()) continue;
      // Example: subscriptions a {msgBacklog 5, consumers [two objects]} and b {msgBacklog 3,
      // consumers 1} give ready 8 and consumers 3.
      backlog = addSaturated(backlog, counter(sub, "msgBacklog"));
      // Pulsar lists the consumer objects; a plain number is read as one.
      const Json* list = member(sub, "consumers");
      int64_t count = !list ? 0 : list->is_array() ? static_cast<int64_t>(list->size()) : jsonInt64(*list);
      consumers = addSaturated(consumers, count);
    }
  }
  QueueEntity e;
  e.id = topic;
  e.name = topicName;
  e.scope = scope;
  e.ready = backlog;
  e.consumers = consumers;
  return e;
}

}  // namespace qv::queues
