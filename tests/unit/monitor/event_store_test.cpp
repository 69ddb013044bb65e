/*
 * Tests EventStore's two lists, recent and pending-for-push, each keeping the newest events within
 * its own limit. Also tests acknowledgement by marker, which removes only the events of a batch
 * already taken for sending. numbered() creates events with ids e-N, so order can be checked by
 * comparing ids.
 */
#include "monitor/event_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::monitor {
namespace {

Event numbered(int n) {
  Event e;
  e.id = "e-" + std::to_string(n);
  e.kind = "cpu_high";
  e.severity = "warning";
  return e;
}

std::vector<Event> numberedRange(int from, int to) {
  std::vector<Event> out;
  for (int n = from; n <= to; ++n) out.push_back(numbered(n));
  return out;
}

std::vector<std::string> ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST(EventStoreTest, ListsKeepTheNewestOfTheirLimit) {
  struct Case {
    int appended;
    bool oneCall;  // one append of all of them, or one call per event
    int wantRecentFrom, wantPendingFrom;
  };
  // Recent keeps 200 and pending keeps 500: 250 events give recent 51..250 and all of pending; 600
  // give 401..600 and 101..600. An empty store yields marker 0. Appending in one call or one at a
  // time must give the same result.
  std::vector<Case> cases = {{250, true, 51, 1},     {250, false, 51, 1}, {600, true, 401, 101},
                             {600, false, 401, 101}, {200, true, 1, 1},   {0, true, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.appended) + (c.oneCall ? " in one call" : " one by one"));
    EventStore store;
    if (c.oneCall) {
      store.append(numberedRange(1, c.appended));
    } else {
      for (int n = 1; n <= c.appended; ++n) store.append(numbered(n));
    }
    auto recent = store.recent();
    auto pending = store.pendingForPush();
    if (c.appended == 0) {
      EXPECT_TRUE(recent.empty());
      EXPECT_TRUE(pending.events.empty());
      EXPECT_EQ(pending.marker, 0u);
      continue;
    }
    EXPECT_EQ(ids(recent), ids(numberedRange(c.wantRecentFrom, c.appended)));
    EXPECT_EQ(ids(pending.events), ids(numberedRange(c.wantPendingFrom, c.appended)));
  }
}

TEST(EventStoreTest, AcknowledgeRemovesOnlyWhatWasSent) {
  EventStore store;
  store.append(numberedRange(1, 3));
  auto batch = store.pendingForPush();
  ASSERT_EQ(ids(batch.events), (std::vector<std::string>{"e-1", "e-2", "e-3"}));

  // e-4 comes after the batch was taken, so acknowledging the batch's marker must leave e-4
  // pending.
  store.append(numbered(4));  // arrives while the batch is on its way
  store.acknowledge(batch.marker);
  EXPECT_EQ(ids(store.pendingForPush().events), (std::vector<std::string>{"e-4"}));
  EXPECT_EQ(store.recent().size(), 4u) << "acknowledging leaves the recent list alone";

  store.acknowledge(0);
  EXPECT_EQ(store.pendingForPush().events.size(), 1u) << "an empty batch removes nothing";
  store.acknowledge(batch.marker);
  EXPECT_EQ(store.pendingForPush().events.size(), 1u)
      << "a repeated acknowledgement removes nothing more";

  // A batch whose oldest events were trimmed away meanwhile is still acknowledged exactly.
  auto before = store.pendingForPush();
  store.append(numberedRange(5, 504));
  store.acknowledge(before.marker);
  auto after = store.pendingForPush().events;
  ASSERT_EQ(after.size(), 500u);
  EXPECT_EQ(after.front().id, "e-5");
  store.acknowledge(store.pendingForPush().marker);
  EXPECT_TRUE(store.pendingForPush().events.empty());
}

}  // namespace
}  // namespace qv::monitor
