// Self-update: replaces the running executable only with a release from the
// controller's own host, fetched over HTTPS pinned to the named certificate,
// whose digest is the one asked for, whose Ed25519 signature verifies with
// the configured release key, and whose "--self-test" says it is healthy,
// for this platform and not older. Then the running image is kept as
// "qvwarden.rollback", a "pending" receipt written and the candidate copied
// over the executable's path in one rename; the agent ends shortly after and
// the service manager starts the new one (see health_hold.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "core/http_client.h"
#include "update/self_test_check.h"
#include "update/update_receipt.h"

namespace qv::update {

inline constexpr uint64_t kUpdateSizeLimit = 67'108'864;  // 64 MiB
inline constexpr std::chrono::milliseconds kDownloadLimit{60000};
inline constexpr std::string_view kCandidateFileName = "qvwarden.new";
inline constexpr std::string_view kUpdateInProgress =
    "another helper update is already in progress";

struct UpdateRequest {
  std::string url;
  std::string sha256;
  std::string sig;
  std::string tlsFingerprint;
};

struct UpdaterSettings {
  std::string stateDir;
  std::string releaseKey;  // the configured setting (base64)
  std::string controlURL;
  // The running release and this build's platform names.
  SelfTestExpectation expected;
  std::chrono::milliseconds selfTestLimit = kSelfTestLimit;
  // Where the running executable is installed (empty: the packaged path).
  std::function<std::string()> executablePath;
  // Whose bytes are the running executable's.
  std::string executableImage;
};

// Test seams for the moments a crash must be survivable.
enum class UpdateStage { kRollbackCopied, kReceiptWritten, kInstalled };

struct UpdaterDeps {
  UpdateReceipts& receipts;
  // The download client for a leaf pin (64 lower-case hex digits).
  std::function<std::unique_ptr<HttpClient>(const std::string& pinHex)> clientFor;
  // After a successful install: the agent ends soon after the answer went out.
  std::function<void()> installed;
  // Tests only: called at each stage (kInstalled right after the rename).
  std::function<void(UpdateStage)> stageHook;
};

// The real download client: libcurl pinned to the leaf, 60 s in all.
std::unique_ptr<HttpClient> makeUpdateDownloadClient(const std::string& pinHex);

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterDeps deps);

  // The whole update; the text is the caller's answer and the audit result.
  // One at a time: a second call while one runs is refused at once.
  Outcome doUpdate(const UpdateRequest& request, std::string_view remoteAddr);

 private:
  Outcome run(const UpdateRequest& request, std::string_view remoteAddr);

  UpdaterSettings settings_;
  UpdaterDeps deps_;
  std::mutex busy_;
};

}  // namespace qv::update
