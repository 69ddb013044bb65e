/*
 * Checks how a HelperJob converts between the record and its JSON forms. The first test sends
 * every JobState through the file view. It checks the stored word, whether the state counts as
 * final, and that decoding and then re-encoding gives equal JSON. The second test checks which
 * keys the owner view shows, and how decoding treats an unknown state or an unknown field.
 */
#include "dbtools/job_record.h"

#include <gtest/gtest.h>

namespace qv::dbtools {
namespace {

TEST(HelperJobRecord, EveryStateRoundTripsThroughTheStoredForm) {
  struct Case {
    JobState state;
    std::string text;
    bool final;
  } cases[] = {
      {JobState::kQueued, "queued", false},          {JobState::kRunning, "running", false},
      {JobState::kStopping, "stopping", false},      {JobState::kSucceeded, "succeeded", true},
      {JobState::kFailed, "failed", true},           {JobState::kCancelled, "cancelled", true},
      {JobState::kInterrupted, "interrupted", true},
  };
  for (const auto& c : cases) {
    HelperJob job;
    job.id = "j1";
    job.kind = "mysql_integrity";
    job.state = c.state;
    job.phase = "Queued";
    job.createdAt = "2026-12-15T10:00:00Z";
    job.stdoutText = "ok";
    job.ownerKeyID = "k";
    Json stored = helperJobJson(job, JobView::kFile);
    EXPECT_EQ(stored["state"], c.text);
    // In the table only succeeded, failed, cancelled and interrupted are final; queued, running
    // and stopping are not.
    EXPECT_EQ(jobStateFinal(c.state), c.final) << c.text;
    auto decoded = helperJobFromJson(stored);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(decoded->state, c.state) << c.text;
    EXPECT_EQ(helperJobJson(*decoded, JobView::kFile), stored) << c.text;
  }
}

TEST(HelperJobRecord, OwnerViewLeavesOutTheOwnerAndEmptyFields) {
  HelperJob job;
  job.id = "j1";
  job.kind = "postgres_integrity";
  job.ownerKeyID = "k";
  Json shown = helperJobJson(job, JobView::kOwner);
  std::vector<std::string> keys;
  // Comparing with a vector checks the order the keys come out in as well as which keys appear, so
  // ownerKeyID and the unset text fields must be absent.
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "state", "phase", "progressCurrent",
                                            "progressTotal", "createdAt", "exit", "truncated",
                                            "limits"}));
  EXPECT_EQ(helperJobJson(job, JobView::kFile)["ownerKeyID"], "k");

  // A state this agent does not know reads as unfinished; unknown fields are refused.
  auto odd = helperJobFromJson(Json{{"id", "x"}, {"state", "paused"}});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(jobStateFinal(odd->state));
  EXPECT_FALSE(helperJobFromJson(Json{{"id", "x"}, {"extra", 1}}));
}

}  // namespace
}  // namespace qv::dbtools
