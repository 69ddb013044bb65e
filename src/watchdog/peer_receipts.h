// The anti-loop receipts of the peer watchdog: when each target was last
// power-cycled (Unix seconds), in "peer-watchdog-cycles.json", so the
// cooldown holds across restarts. A file that exists but cannot be read or
// decoded forbids cycles, as the reboot stamp does: it is never overwritten
// (so recording fails) and is read again before every would-be cycle, so a
// repair by hand counts at once. Used by the peer watchdog loop only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/clock.h"
#include "core/state_writer.h"

namespace qv::watchdog {

inline constexpr std::string_view kPeerCyclesFileName = "peer-watchdog-cycles.json";
// The longest cooldown: older receipts can never hold a cycle back.
inline constexpr int64_t kPeerReceiptRetentionSec = 604800;

using PeerReceiptMap = std::map<std::string, int64_t, std::less<>>;

// A JSON object of ids to non-negative integers; kInvalid otherwise.
Result<PeerReceiptMap> decodePeerReceipts(std::string_view text);
// Two-space indentation, ids in order.
std::string encodePeerReceipts(const PeerReceiptMap& receipts);

class PeerCycleReceipts {
 public:
  PeerCycleReceipts(const std::string& stateDir, StateWriter& writer, Clock& clock);

  // Start-up: the file's receipts when it reads and decodes (failures ignored
  // here; refresh() judges the file before each cycle).
  void load();
  // Reads the file again: its receipts join those in memory (the later time
  // of each id wins, so a receipt whose write failed is kept); a damaged file
  // marks the receipts damaged until it reads again. A missing file permits.
  void refresh();
  bool damaged() const { return damaged_; }
  // The last cycle of `id` in Unix seconds; 0 when none.
  int64_t lastCycle(std::string_view id) const;
  // False at once when the file is damaged (it is never overwritten).
  // Otherwise sets the entry to now (kept in memory even when the write
  // fails) and writes the map without entries older than the retention;
  // false when the write failed.
  bool record(std::string_view id);

 private:
  std::string path_;
  StateWriter& writer_;
  Clock& clock_;
  PeerReceiptMap receipts_;
  bool damaged_ = false;
};

}  // namespace qv::watchdog
