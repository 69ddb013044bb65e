/*
 * Converts the peer cycle receipts between their JSON file and an ordered map. PeerCycleReceipts
 * holds that map in memory: refresh() merges the file into it and sets the damaged flag, and
 * record() writes the whole map back only while the last refresh found the file readable.
 */
#include "watchdog/peer_receipts.h"

#include <algorithm>

#include "core/state_files.h"
#include "core/time_text.h"
#include "json/json.h"

namespace qv::watchdog {

Result<PeerReceiptMap> decodePeerReceipts(std::string_view text) {
  auto value = parseJson(text);
  if (!value) return fail(ErrorKind::kInvalid, value.error().message);
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "peer cycle receipts are not a JSON object");
  PeerReceiptMap out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    const Json& v = it.value();
    // Only non-negative integers that fit int64 pass: an unsigned value up to INT64_MAX, or a
    // signed value of 0 or more. Floats, strings and 2^63 are refused, so get<int64_t>() below
    // cannot wrap.
    const bool time = v.is_number_integer() &&
                      (v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                                              : v.get<int64_t>() >= 0);
    if (!time) return fail(ErrorKind::kInvalid, "peer cycle receipt for " + it.key() + " is not a time");
    out[it.key()] = v.get<int64_t>();
  }
  return out;
}

std::string encodePeerReceipts(const PeerReceiptMap& receipts) {
  Json out = Json::object();
  for (const auto& [id, at] : receipts) out[id] = at;
  return encodeJson(out, {.indent = 2});
}

PeerCycleReceipts::PeerCycleReceipts(const std::string& stateDir, StateWriter& writer, Clock& clock)
    : path_(joinPath(stateDir, kPeerCyclesFileName)), writer_(writer), clock_(clock) {}

void PeerCycleReceipts::load() {
  auto text = readPrivateRegularFileBounded(path_, kStateFileLimit);
  if (!text) return;
  if (auto decoded = decodePeerReceipts(*text)) receipts_ = std::move(*decoded);
}

void PeerCycleReceipts::refresh() {
  auto text = readPrivateRegularFileBounded(path_, kStateFileLimit);
  if (!text) {
    // A missing file is not damage, because no cycle has been recorded yet. Any other read error
    // is.
    damaged_ = !text.error().notFound();
    return;
  }
  auto decoded = decodePeerReceipts(*text);
  if (!decoded) {
    damaged_ = true;
    return;
  }
  damaged_ = false;
  for (const auto& [id, at] : *decoded) {
    auto [it, inserted] = receipts_.try_emplace(id, at);
    if (!inserted) it->second = std::max(it->second, at);
  }
}

int64_t PeerCycleReceipts::lastCycle(std::string_view id) const {
  auto it = receipts_.find(id);
  return it == receipts_.end() ? 0 : it->second;
}

bool PeerCycleReceipts::record(std::string_view id) {
  // A damaged file is the gate: no cycle happens, so none is remembered.
  if (damaged_) return false;
  const int64_t now = unixSeconds(clock_.now());
  receipts_[std::string(id)] = now;
  // Pruning runs after the new entry is set, so the recorded id always survives. With now at
  // 700000, an entry at 90000 is 610000 seconds old and is dropped.
  std::erase_if(receipts_, [now](const auto& entry) {
    return now - entry.second > kPeerReceiptRetentionSec;
  });
  return writer_.write(path_, encodePeerReceipts(receipts_)).has_value();
}

}  // namespace qv::watchdog
