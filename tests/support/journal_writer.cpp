/*
 * Writes test entries as a journal export stream into "in.export" in the temp dir, then runs
 * systemd-journal-remote on that file to produce "journal/system.journal". Each entry gets
 * realtime, monotonic and boot-id fields ahead of its own fields.
 */
#include "support/journal_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qv::testing {

bool journalWriterAvailable() { return ::access(kJournalRemote, X_OK) == 0; }

bool writeJournal(const TempDir& dir, const std::vector<JournalEntry>& entries) {
  const std::string exportPath = dir.file("in.export");
  {
    // The scope closes the stream, flushing the file before the tool reads it.
    std::ofstream out(exportPath, std::ios::binary | std::ios::trunc);
    // One second before the base, so defaulted entries land at 1765800000000000, 1765800001000000
    // and so on.
    int64_t previous = 1765800000LL * 1000000 - 1000000;
    int i = 0;
    for (const auto& e : entries) {
      const int64_t t = e.realtimeMicros != 0 ? e.realtimeMicros : previous + 1000000;
      previous = t;
      // The monotonic stamp is just 1000 plus the entry's index.
      out << "__REALTIME_TIMESTAMP=" << t << "\n__MONOTONIC_TIMESTAMP=" << 1000 + i
          << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      for (const auto& [name, value] : e.fields) {
        if (value.find('\n') == std::string::npos && value.find('\0') == std::string::npos) {
          out << name << "=" << value << "\n";
        } else {
          // The binary form: name, little-endian 64-bit length, bytes.
          uint64_t size = value.size();
          out << name << "\n";
          // Length bytes least significant first: a 5-byte value gives 05 then seven zero bytes.
          for (int b = 0; b < 8; ++b) out.put(static_cast<char>((size >> (8 * b)) & 0xff));
          out.write(value.data(), static_cast<std::streamsize>(value.size()));
          out << "\n";
        }
      }
      // A blank line ends the entry in the export format.
      out << "\n";
      ++i;
    }
  }
  ::mkdir(dir.file("journal").c_str(), 0700);
  const std::string journal = dir.file("journal/system.journal");
  ::unlink(journal.c_str());
  const std::string command = std::string(kJournalRemote) + " --output=" + journal + " - < " +
                              exportPath + " 2>/dev/null";
  // True only when the shell command exits 0; stderr is discarded, so a failure yields just false.
  return std::system(command.c_str()) == 0;
}

}  // namespace qv::testing
