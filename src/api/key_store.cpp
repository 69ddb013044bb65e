/*
 * Keeps the approved signing keys in a map guarded by one mutex, mirrored in a private JSON file,
 * and checks signed requests against them. load() validates the whole file and, if any part fails,
 * keeps no keys and records a load error; while that error stands, adds, removes and signature
 * checks are refused. add() and remove() change the map under the lock, rewrite the file, and put
 * the previous state back if the write fails, so memory and file stay in step. The audit sink is
 * written only after a saved change, outside the lock. verifySigned() checks headers and key,
 * verifies the Ed25519 signature and only then spends the nonce.
 */
#include "api/key_store.h"

#include <algorithm>
#include <utility>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::api {
namespace {

// Reason text for signature checks when the store failed to load; kStoreUnavailable is the error
// text for adds and removes in the same state.
constexpr std::string_view kStoreUnavailableVerify = "approved-key store unavailable";
constexpr std::string_view kStoreUnavailable = "approved-key store is unavailable";
constexpr std::string_view kKeyNotFound = "approved key not found";

// Key ids are exactly 32 lowercase hex characters; remove() and the header checks reject any other
// text before looking anything up.
bool validKeyIDText(std::string_view id) {
  return id.size() == 32 && isLowerHex(id);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A nonce is 8 to 128 characters drawn only from letters, digits, '-' and '_'.
bool validNonceText(std::string_view nonce) {
  if (nonce.size() < 8 || nonce.size() > 128) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Both undecodable base64 and a decoded length other than an Ed25519 public key give nullopt.
std::optional<std::string> decodePublicKey(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != kEd25519KeyBytes) return std::nullopt;
  return raw;
}

// Role of a stored entry: empty means controller (observer when read-only).
std::optional<std::string> normaliseStoredRole(const std::string& role, bool readOnly) {
  // For example, role "" with readOnly true becomes observer, while an unrecognised role gives
  // nullopt, which load() treats as an invalid entry.
  if (role.empty()) return std::string(readOnly ? kRoleObserver : kRoleController);
  if (knownKeyRole(role)) return role;
  return std::nullopt;
}

// Used to refuse demoting or revoking the last controller and to reject a loaded file with no
// controller.
size_t controllerCount(const std::map<std::string, ApprovedKey>& keys) {
  return static_cast<size_t>(std::count_if(
      keys.begin(), keys.end(), [](const auto& kv) { return kv.second.role == kRoleController; }));
}

SignedCheck invalid(std::string_view reason) {
  SignedCheck out;
  out.outcome = SignedCheck::Outcome::kInvalid;
  out.reason = std::string(reason);
  return out;
}

}  // namespace

Json ApprovedKey::toJson() const {
  Json j = Json::object();
  j["keyID"] = keyID;
  j["publicKeyBase64"] = publicKeyBase64;
  j["label"] = label;
  j["addedAt"] = addedAt;
  j["role"] = role;
  j["readOnly"] = readOnly;
  return j;
}

bool knownKeyRole(std::string_view role) {
  return role == kRoleController || role == kRoleObserver || role == kRoleUpdater;
}

// Emptiness and length are judged after trimSpace, but the label is stored as given; bytes below
// 32 and 127 are refused.
bool validKeyLabel(std::string_view label) {
  std::string_view t = trimSpace(label);
  if (t.empty() || t.size() > kMaxLabelBytes) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

KeyStore::KeyStore(std::string path, Clock& clock, AuditSink& audit)
    : path_(std::move(path)), clock_(clock), audit_(audit) {}

// Resets keys and error first so a reload never mixes old and new state.
Status KeyStore::load() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  loadErr_.reset();
  // Clears the map again so a file rejected halfway never leaves the entries read so far.
  auto refuse = [&](std::string_view message, ErrorKind kind = ErrorKind::kInvalid) -> Status {
    keys_.clear();
    loadErr_ = Error(kind, std::string(message));
    return std::unexpected(*loadErr_);
  };
  auto content = readPrivateRegularFileBounded(path_, kKeysFileLimit);
  if (!content) {
    // A missing file is not an error: the store stays empty and bootstrapAvailable() becomes true.
    if (content.error().notFound()) return ok();
    return refuse("approved-key store cannot be read safely", ErrorKind::kUnavailable);
  }
  auto parsed = parseJson(*content);
  // An existing file must hold between one and kMaxApprovedKeys entries; an empty array is
  // invalid, so only a missing file reopens bootstrap.
  if (!parsed || !parsed->is_array() || parsed->empty() || parsed->size() > kMaxApprovedKeys) {
    return refuse("approved-key store is invalid");
  }
  std::map<std::string, ApprovedKey> loaded;
  for (const Json& entry : *parsed) {
    if (!entry.is_object()) return refuse("approved-key store contains an invalid entry");
    ApprovedKey key;
    ObjectReader r(entry, DecodeMode::kStrict);
    r.field("keyID", key.keyID)
        .field("publicKeyBase64", key.publicKeyBase64)
        .field("label", key.label)
        .field("addedAt", key.addedAt)
        .field("role", key.role)
        .field("readOnly", key.readOnly);
    if (!r.finish()) return refuse("approved-key store contains an invalid entry");
    auto role = normaliseStoredRole(key.role, key.readOnly);
    auto raw = decodePublicKey(key.publicKeyBase64);
    // The stored keyID must equal the id derived from the decoded key, so an id cannot be paired
    // with a different public key.
    if (!role || !raw || keyIDFor(*raw) != key.keyID || !validKeyLabel(key.label) ||
        key.addedAt.size() > 64 || !parseRFC3339(key.addedAt)) {
      return refuse("approved-key store contains an invalid entry");
    }
    key.role = *role;
    // readOnly is derived from the role, overriding the stored flag: role "observer" with readOnly
    // false loads as readOnly true.
    key.readOnly = key.role == kRoleObserver;
    if (loaded.contains(key.keyID)) return refuse("approved-key store contains a duplicate key");
    std::string id = key.keyID;
    loaded.emplace(std::move(id), std::move(key));
  }
  if (controllerCount(loaded) == 0) return refuse("approved-key store has no controller key");
  keys_ = std::move(loaded);
  return ok();
}

std::optional<Error> KeyStore::loadError() const {
  std::lock_guard lock(mutex_);
  return loadErr_;
}

bool KeyStore::bootstrapAvailable() const {
  std::lock_guard lock(mutex_);
  return !loadErr_ && keys_.empty();
}

size_t KeyStore::count() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

std::map<std::string, size_t> KeyStore::roleCounts() const {
  // Every role starts at zero so roles with no keys still appear in the result.
  std::map<std::string, size_t> out{{std::string(kRoleController), 0},
                                    {std::string(kRoleObserver), 0},
                                    {std::string(kRoleUpdater), 0}};
  std::lock_guard lock(mutex_);
  for (const auto& [id, key] : keys_) ++out[key.role];
  return out;
}

std::vector<ApprovedKey> KeyStore::list() const {
  std::vector<ApprovedKey> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, key] : keys_) out.push_back(key);
  }
  // Sorted by role, then label, then id, outside the lock on the copy; the map itself orders by id
  // alone.
  std::sort(out.begin(), out.end(), [](const ApprovedKey& a, const ApprovedKey& b) {
    return std::tie(a.role, a.label, a.keyID) < std::tie(b.role, b.label, b.keyID);
  });
  return out;
}

// Rewrites the whole map; callers hold mutex_ and undo their change if this fails.
Status KeyStore::saveLocked() const {
  Json array = Json::array();
  for (const auto& [id, key] : keys_) array.push_back(key.toJson());
  return writePrivateFileAtomicVerified(path_, encodeJson(array, {.indent = 2}));
}

Result<ApprovedKey> KeyStore::addRole(std::string_view publicKeyBase64, std::string_view label,
                                      std::string_view role) {
  return add(publicKeyBase64, label, role, false);
}

Result<ApprovedKey> KeyStore::addFirstController(std::string_view publicKeyBase64,
                                                 std::string_view label) {
  return add(publicKeyBase64, label, kRoleController, true);
}

Result<ApprovedKey> KeyStore::add(std::string_view publicKeyBase64, std::string_view label,
                                  std::string_view role, bool onlyWhenEmpty) {
  // The text length is checked before decoding so oversized input is never decoded.
  if (publicKeyBase64.size() > kMaxPublicKeyText) {
    return fail(ErrorKind::kInvalid, "invalid public key");
  }
  auto raw = decodePublicKey(publicKeyBase64);
  if (!raw) return fail(ErrorKind::kInvalid, "invalid public key");
  // An empty role means controller, matching how load() reads an empty stored role.
  std::string normalRole(role.empty() ? kRoleController : role);
  if (!knownKeyRole(normalRole)) return fail(ErrorKind::kInvalid, "invalid key role");
  if (!validKeyLabel(label)) return fail(ErrorKind::kInvalid, "invalid key label");
  ApprovedKey key;
  key.keyID = keyIDFor(*raw);
  key.publicKeyBase64 = std::string(publicKeyBase64);
  key.label = std::string(label);
  key.addedAt = formatRFC3339(clock_.now());
  key.role = normalRole;
  key.readOnly = normalRole == kRoleObserver;
  {
    std::lock_guard lock(mutex_);
    // The audit entry is written only after the key is saved, and after the lock is released.
    if (auto st = insertLocked(key, onlyWhenEmpty); !st) return std::unexpected(st.error());
  }
  audit_.append("key_enroll", key.keyID, key.label, true);
  return key;
}

// An id already present is replaced with the new label, role and time; the size limit applies only
// to new ids.
Status KeyStore::insertLocked(const ApprovedKey& key, bool onlyWhenEmpty) {
  if (loadErr_) return fail(ErrorKind::kUnavailable, std::string(kStoreUnavailable));
  if (onlyWhenEmpty && !keys_.empty())
    return fail(ErrorKind::kClosed, std::string(kBootstrapClosed));
  auto existing = keys_.find(key.keyID);
  if (existing == keys_.end() && keys_.size() >= kMaxApprovedKeys) {
    return fail(ErrorKind::kTooLarge, "approved key limit reached");
  }
  // Re-enrolling the only controller under another role would leave no key
  // that can manage the store, exactly as revoking it would.
  if (existing != keys_.end() && existing->second.role == kRoleController &&
      key.role != kRoleController && controllerCount(keys_) == 1) {
    return fail(ErrorKind::kRefused, std::string(kLastControllerDemote));
  }
  // The old entry is kept so a failed save can restore it, or erase the new id if there was none.
  std::optional<ApprovedKey> previous;
  if (existing != keys_.end()) previous = existing->second;
  keys_[key.keyID] = key;
  if (!saveLocked()) {
    if (previous) {
      keys_[key.keyID] = *previous;
    } else {
      keys_.erase(key.keyID);
    }
    return fail(ErrorKind::kInternal, "could not persist approved key");
  }
  return ok();
}

Status KeyStore::remove(std::string_view keyID) {
  // Malformed ids are refused before taking the lock.
  if (!validKeyIDText(keyID)) return fail(ErrorKind::kInvalid, "invalid key id");
  std::string id(keyID);
  {
    std::lock_guard lock(mutex_);
    if (auto st = removeLocked(id); !st) return st;
  }
  audit_.append("key_revoke", id, "", true);
  return ok();
}

Status KeyStore::removeLocked(const std::string& keyID) {
  if (loadErr_) return fail(ErrorKind::kUnavailable, std::string(kStoreUnavailable));
  auto it = keys_.find(keyID);
  if (it == keys_.end()) return fail(ErrorKind::kNotFound, std::string(kKeyNotFound));
  // The last controller cannot be revoked, keeping the store manageable.
  if (it->second.role == kRoleController && controllerCount(keys_) == 1) {
    return fail(ErrorKind::kRefused, std::string(kLastControllerRevoke));
  }
  ApprovedKey removed = it->second;
  keys_.erase(it);
  if (!saveLocked()) {
    // A failed save restores the removed entry so the map still matches the file.
    keys_.emplace(removed.keyID, removed);
    return fail(ErrorKind::kInternal, "could not persist key revocation");
  }
  return ok();
}


SignedCheck KeyStore::checkSigningHeaders(const SigningHeaderValues& h, Clock::WallTime now) {
  std::lock_guard lock(mutex_);
  return checkSigningHeadersLocked(h, now);
}

SignedCheck KeyStore::checkSigningHeadersLocked(const SigningHeaderValues& h, Clock::WallTime now) const {
  // With no key header, any other signing header is an error; with none at all a default
  // SignedCheck is returned instead of an invalid one.
  if (h.key.empty()) {
    if (!h.timestamp.empty() || !h.nonce.empty() || !h.sign.empty()) {
      return invalid("incomplete signing headers");
    }
    return {};
  }
  if (h.timestamp.empty() || h.nonce.empty() || h.sign.empty()) {
    return invalid("incomplete signing headers");
  }
  if (!validKeyIDText(h.key)) return invalid("invalid signing key id");
  if (h.timestamp.size() > 20 || !allDigits(h.timestamp))
    return invalid("invalid signing timestamp");
  if (!validNonceText(h.nonce)) return invalid("invalid signing nonce");
  // 88 characters is the padded base64 length of 64 bytes; the decoded length is checked again in
  // verifySigned().
  if (h.sign.size() != 88) return invalid("invalid signing signature");

  if (loadErr_) return invalid(kStoreUnavailableVerify);
  auto it = keys_.find(std::string(h.key));
  if (it == keys_.end()) return invalid("signing key not approved");
  // Twenty digits can exceed int64, so the parse can still fail after the digit check.
  auto ts = parseInt64(h.timestamp);
  if (!ts) return invalid("bad timestamp");
  int64_t nowSec = unixSeconds(now);
  // Absolute distance, so the window applies on both sides: now 1000 and timestamp 1030 give 30,
  // as do now 1030 and timestamp 1000.
  int64_t distance = *ts >= nowSec ? *ts - nowSec : nowSec - *ts;
  if (distance > kSignatureWindowSeconds) return invalid("timestamp outside window");
  SignedCheck out;
  out.outcome = SignedCheck::Outcome::kValid;
  out.key = it->second;
  return out;
}

SignedCheck KeyStore::verifySigned(std::string_view method, std::string_view target,
                                   std::string_view body, const SigningHeaderValues& h,
                                   Clock::WallTime now) {
  // The header check, key lookup and verification all run under one lock, so a revoke cannot land
  // between them.
  std::lock_guard lock(mutex_);
  SignedCheck headers = checkSigningHeadersLocked(h, now);
  if (headers.outcome != SignedCheck::Outcome::kValid) return headers;
  auto raw = decodePublicKey(headers.key.publicKeyBase64);
  if (!raw) return invalid("stored key invalid");
  auto sig = base64Decode(h.sign);
  if (!sig || sig->size() != kEd25519SignatureBytes) return invalid("bad signature encoding");
  if (!ed25519Verify(*raw, canonicalString(method, target, h.timestamp, h.nonce, body), *sig)) {
    return invalid("signature mismatch");
  }
  // The nonce is registered per key only after the signature verifies, so a forged request cannot
  // use up a valid caller's nonce; a repeated one is refused.
  if (!seen_.registerNonce(headers.key.keyID, h.nonce, now)) return invalid("nonce replay");
  return headers;
}

}  // namespace qv::api
