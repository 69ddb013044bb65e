/*
 * Validates, encodes and decodes the update receipt, and reads and writes its file through
 * UpdateReceipts. Every write passes validUpdateReceipt and every read decodes and validates, so a
 * file is accepted on reading only if it could also have been written. readLocked and writeLocked
 * expect the caller to hold lock(); save, read and failPendingUpdate take it themselves.
 * Timestamps come from the injected clock.
 */
#include "update/update_receipt.h"

#include "api/request_signing.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::update {
namespace {

// 1 MiB: a larger receipt file is not read.
constexpr int64_t kReceiptFileLimit = 1'048'576;

// Length in bytes, from min to max inclusive, with no control bytes.
bool validText(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max && noControlBytes(text);
}

bool validTimestamp(std::string_view text) {
  return parseRFC3339(text).has_value();
}

bool validState(std::string_view state) {
  return state == kPending || state == kHealthy || state == kFailed || state == kRolledBack ||
         state == kRollbackFailed;
}

}  // namespace

Json UpdateReceipt::toJson() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["state"] = state;
  out["fromVersion"] = fromVersion;
  out["toVersion"] = toVersion;
  out["fromSHA256"] = fromSHA256;
  out["toSHA256"] = toSHA256;
  out["candidateSignature"] = candidateSignature;
  out["releaseKeyFingerprint"] = releaseKeyFingerprint;
  out["startedAt"] = startedAt;
  // finishedAt and reason are left out when empty; decoding leaves them empty when they are
  // missing, so a round trip keeps them unchanged.
  if (!finishedAt.empty()) out["finishedAt"] = finishedAt;
  out["starts"] = starts;
  if (!reason.empty()) out["reason"] = reason;
  return out;
}

bool validHexDigest(std::string_view text) {
  // Upper-case hex is rejected: a digest with any 'A' to 'F' fails.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validUpdateReceipt(const UpdateReceipt& r) {
  if (r.schema != 1 || !validState(r.state)) return false;
  if (!validText(r.fromVersion, 1, 64) || !validText(r.toVersion, 1, 64)) return false;
  if (!validHexDigest(r.fromSHA256) || !validHexDigest(r.toSHA256) ||
      !validHexDigest(r.releaseKeyFingerprint)) {
    return false;
  }
  auto signature = api::base64Decode(r.candidateSignature);
  // The signature must be valid base64 whose decoded length is exactly one Ed25519 signature.
  if (!signature || signature->size() != api::kEd25519SignatureBytes) return false;
  if (!validTimestamp(r.startedAt)) return false;
  if (!r.finishedAt.empty() && !validTimestamp(r.finishedAt)) return false;
  // Only 0 (not yet started) and 1 (first start counted) are valid; the health hold never writes a
  // higher value.
  if (r.starts != 0 && r.starts != 1) return false;
  // reason may be empty and at most 512 bytes long.
  return validText(r.reason, 0, 512);
}

std::string encodeUpdateReceipt(const UpdateReceipt& receipt) {
  return encodeJson(receipt.toJson(), EncodeOptions{.indent = 2}) + "\n";
}

Result<UpdateReceipt> decodeUpdateReceipt(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return fail(ErrorKind::kInvalid, std::string(kReceiptInvalid));
  UpdateReceipt r;
  // The default of 1 is cleared so that a file without a schema member fails validation instead of
  // passing as schema 1.
  r.schema = 0;
  ObjectReader reader(*json, DecodeMode::kLenient);
  reader.field("schema", r.schema)
      .field("state", r.state)
      .field("fromVersion", r.fromVersion)
      .field("toVersion", r.toVersion)
      .field("fromSHA256", r.fromSHA256)
      .field("toSHA256", r.toSHA256)
      .field("candidateSignature", r.candidateSignature)
      .field("releaseKeyFingerprint", r.releaseKeyFingerprint)
      .field("startedAt", r.startedAt)
      .field("finishedAt", r.finishedAt)
      .field("starts", r.starts)
      .field("reason", r.reason);
  if (!reader.finish() || !validUpdateReceipt(r)) {
    return fail(ErrorKind::kInvalid, std::string(kReceiptInvalid));
  }
  return r;
}

UpdateReceipts::UpdateReceipts(std::string stateDir, StateWriter& writer, Clock& clock)
    : path_(joinPath(stateDir, kReceiptFileName)), writer_(writer), clock_(clock) {}

Result<std::optional<UpdateReceipt>> UpdateReceipts::readLocked() const {
  auto text = readPrivateRegularFileBounded(path_, kReceiptFileLimit);
  if (!text) {
    // A missing file means there is no receipt, not an error; any other read failure becomes
    // kUnavailable.
    if (text.error().notFound()) return std::optional<UpdateReceipt>();
    return fail(ErrorKind::kUnavailable, std::string(kReceiptUnreadable));
  }
  auto receipt = decodeUpdateReceipt(*text);
  // Parse and validation failures pass through as kInvalid.
  if (!receipt) return std::unexpected<Error>(receipt.error());
  return std::optional<UpdateReceipt>(std::move(*receipt));
}

Status UpdateReceipts::writeLocked(const UpdateReceipt& receipt) {
  // An invalid receipt is refused before the writer touches the file, so the file on disk stays as
  // it was.
  if (!validUpdateReceipt(receipt)) {
    return fail(ErrorKind::kInvalid, "refusing to persist an invalid update receipt");
  }
  return writer_.write(path_, encodeUpdateReceipt(receipt));
}

Status UpdateReceipts::save(const UpdateReceipt& receipt) {
  auto held = lock();
  return writeLocked(receipt);
}

Result<std::optional<UpdateReceipt>> UpdateReceipts::read() {
  auto held = lock();
  return readLocked();
}

void UpdateReceipts::failPendingUpdate(std::string_view reason) {
  auto held = lock();
  auto current = readLocked();
  // A read error, a missing receipt or any state other than pending leaves the file untouched.
  if (!current || !*current || (*current)->state != kPending) return;
  UpdateReceipt r = **current;
  r.state = kFailed;
  r.reason = std::string(reason);
  r.finishedAt = timestamp();
  (void)writeLocked(r);
}

std::string UpdateReceipts::timestamp() {
  return formatRFC3339Nano(clock_.now());
}

}  // namespace qv::update
