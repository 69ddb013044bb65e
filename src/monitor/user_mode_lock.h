// The ".lock" of a user-mode folder: keeps two passes for the same folder
// from overlapping, and never lets a dead or misdated lock block for good.
//
// The file is created with O_EXCL, so of passes started together exactly one
// wins. A lock counts as held only while its modification time is within 10
// minutes of now, either way (a clock stepped back or a touched file must not
// block until that date). The staleness test with its takeover, and the final
// removal, run under a short flock of the folder, never held across the
// pass, so two passes that find one stale lock cannot both take it. The file
// is kept open for the pass, so its inode cannot be reused, and removal
// happens only while ".lock" is still that inode: a pass overtaken after 10
// minutes never deletes its successor's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "core/clock.h"

namespace qv::monitor {

inline constexpr const char* kUserModeLockName = ".lock";
inline constexpr auto kUserModeLockFresh = std::chrono::minutes(10);

class UserModeLock {
 public:
  enum class State {
    kOurs,         // created by this pass; removed by release()
    kInProgress,   // another pass holds a fresh lock
    kUnavailable,  // none could be created; the pass runs without one
  };

  // Takes the lock of `folder` (which must exist) at the clock's time.
  UserModeLock(const std::string& folder, Clock& clock);
  ~UserModeLock();
  UserModeLock(const UserModeLock&) = delete;
  UserModeLock& operator=(const UserModeLock&) = delete;

  State state() const { return state_; }
  // Removes ".lock" when it is still the file this pass created; idempotent.
  void release();

 private:
  bool create();

  UniqueFd dir_;
  UniqueFd file_;
  State state_ = State::kUnavailable;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace qv::monitor
