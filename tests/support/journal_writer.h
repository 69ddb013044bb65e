// Real journal files for tests: entries in the journal export format fed to
// systemd-journal-remote, which writes "{dir}/journal/system.journal". Any
// field may be given, the trusted ones ("_PID", "_SYSTEMD_UNIT") included, so
// a test can write what systemd itself would have logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qv::testing {

inline constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct JournalEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  // __REALTIME_TIMESTAMP in microseconds; 0: one second after the previous
  // entry (the first at 1765800000 s).
  int64_t realtimeMicros = 0;
};

// Whether systemd-journal-remote is there to write journals.
bool journalWriterAvailable();

// Writes the entries into "{dir}/journal/system.journal" (replacing an
// earlier one); values with a line feed or a NUL go in the binary form.
bool writeJournal(const TempDir& dir, const std::vector<JournalEntry>& entries);

}  // namespace qv::testing
