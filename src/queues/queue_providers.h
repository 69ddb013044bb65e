// What each broker's tool output or admin answer says, as entities and a
// summary. Pure functions over text and decoded JSON, so every fault of a
// broker's output can be tried without the broker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "queues/queue_command.h"
#include "queues/queue_health.h"

namespace qv::queues {

inline constexpr size_t kMaxQueueEntities = 200;
// Redis streams probed and Pulsar topics queried per check.
inline constexpr size_t kMaxProbedItems = 40;

// The failed form of a record: level "critical", summary "Check failed".
void markFailed(QueueHealth& health, std::string error);

// `rabbitmqctl -q list_queues ... --formatter json`.
void readRabbitQueues(std::string_view output, QueueHealth& health);
// `kafka-consumer-groups --all-groups --describe`: lags per group.
void readKafkaGroups(std::string_view output, QueueHealth& health);
// `mqadmin consumerProgress`: one row per consumer group.
void readRocketProgress(std::string_view output, QueueHealth& health);
// One stream's `redis-cli --raw XINFO GROUPS` run.
QueueEntity redisStreamEntity(const std::string& stream, const QueueCommandResult& run);
// NATS "/jsz?streams=true" (the record healthy already).
void readNatsJsz(const Json& jsz, QueueHealth& health);
// Flower's "/api/workers".
void readFlowerWorkers(const Json& workers, QueueHealth& health);
// Pulsar's ".../{topic}/stats"; nullopt when it is no object.
std::optional<QueueEntity> pulsarTopicEntity(const std::string& topic, const std::string& topicName,
                                             const std::string& scope, const Json& stats);

}  // namespace qv::queues
