#include "monitor/event_store.h"

namespace qv::monitor {

void EventStore::appendLocked(const Event& event) {
  recent_.push_back(event);
  if (recent_.size() > kRecentLimit) recent_.pop_front();
  pending_.push_back(Numbered{++lastSeq_, event});
  if (pending_.size() > kPendingLimit) pending_.pop_front();
}

void EventStore::append(const std::vector<Event>& events) {
  std::lock_guard lock(mutex_);
  for (const auto& e : events) appendLocked(e);
}

void EventStore::append(const Event& event) {
  std::lock_guard lock(mutex_);
  appendLocked(event);
}

std::vector<Event> EventStore::recent() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

PendingBatch EventStore::pendingForPush() const {
  std::lock_guard lock(mutex_);
  PendingBatch batch;
  batch.events.reserve(pending_.size());
  for (const auto& p : pending_) batch.events.push_back(p.event);
  if (!pending_.empty()) batch.marker = pending_.back().seq;
  return batch;
}

void EventStore::acknowledge(uint64_t marker) {
  std::lock_guard lock(mutex_);
  // Sequence numbers only grow, so what was sent is a prefix of the list
  // (the trimming may have dropped some of it already).
  while (!pending_.empty() && pending_.front().seq <= marker) pending_.pop_front();
}

}  // namespace qv::monitor
