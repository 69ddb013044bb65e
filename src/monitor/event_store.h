// The two in-memory event lists: the recent list that "/events" serves and
// the pending list that the reporter pushes. The monitor loop and the
// watchdog family append; one leaf lock guards both lists and is held only
// while appending, copying or acknowledging, never across a push.
//
//   store.append(events);
//   auto batch = store.pendingForPush();
//   if (pusher.pushIngest(snapshot, batch.events)) store.acknowledge(batch.marker);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "monitor/event.h"

namespace qv::monitor {

// A copy of the pending list and the sequence number of its newest event, so
// a successful push removes only what it sent.
struct PendingBatch {
  std::vector<Event> events;
  uint64_t marker = 0;  // 0: nothing was pending
};

class EventStore {
 public:
  static constexpr size_t kRecentLimit = 200;
  static constexpr size_t kPendingLimit = 500;

  // Appends to both lists, oldest first, then keeps the newest of each.
  void append(const std::vector<Event>& events);
  void append(const Event& event);

  std::vector<Event> recent() const;
  PendingBatch pendingForPush() const;
  // Drops the pending events up to and including `marker`; events appended
  // after the batch was taken stay for the next push.
  void acknowledge(uint64_t marker);

 private:
  struct Numbered {
    uint64_t seq;
    Event event;
  };

  void appendLocked(const Event& event);

  mutable std::mutex mutex_;  // a leaf
  std::deque<Event> recent_;
  std::deque<Numbered> pending_;
  uint64_t lastSeq_ = 0;
};

}  // namespace qv::monitor
