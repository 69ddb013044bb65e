/*
 * Runs one self-update from start to finish: it validates the request and its source, refuses
 * while an earlier update is pending, and downloads the body through a pinned HTTPS client into
 * "qvwarden.new", hashing it as it arrives. It then checks the digest, the Ed25519 release
 * signature and the candidate's self-test. Only after that is the running image copied to the
 * rollback file, a pending receipt saved, and the candidate copied over the executable path, with
 * deps_.stageHook called between these steps. Every failure returns a refusal Outcome with its
 * text, and the CandidateFile destructor unlinks the download on every return.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include "api/release_key.h"
#include "api/request_signing.h"
#include "base/unique_fd.h"
#include "core/file_digest.h"
#include "core/fingerprint.h"
#include "core/state_files.h"
#include "core/text.h"
#include "update/copy_executable.h"
#include "update/health_hold.h"
#include "update/running_executable.h"
#include "update/update_source.h"

namespace qv::update {
namespace {

// The second member of Outcome is false for every refusal; only the final install result sets it
// to true.
Outcome refusal(std::string text) {
  return {std::move(text), false};
}

std::string errorText(const Error& error) {
  return error.message;
}

// The body written to "qvwarden.new" as it arrives and hashed in the same
// pass; the file is created only once status and declared length passed.
class CandidateFile final : public BodySink {
 public:
  CandidateFile(std::string stateDir, std::string path)
      : stateDir_(std::move(stateDir)), path_(std::move(path)), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~CandidateFile() override {
    // The destructor frees the digest context and unlinks a created file, so every early return in
    // run removes a partial download.
    EVP_MD_CTX_free(md_);
    discard();
  }

  Status begin(int status, std::optional<uint64_t> declared) override {
    // A non-200 status or a declared length over the limit is refused before any file is created,
    // so these refusals leave nothing to remove.
    if (status != 200) return refuse("download HTTP " + std::to_string(status));
    if (declared && *declared > kUpdateSizeLimit) {
      return refuse("update binary is larger than the 64 MiB safety limit");
    }
    if (Status dir = ensurePrivateDirectory(stateDir_); !dir) {
      return refuse("cannot create temp: " + dir.error().message);
    }
    // Close-on-exec: a child forked by another thread must not keep it open
    // for writing, or running the candidate fails with ETXTBSY.
    fd_ = UniqueFd(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!fd_) return refuse("cannot create temp: " + errnoText(errno));
    created_ = true;
    return ok();
  }

  Status write(std::string_view bytes) override {
    if (!fd_) return refuse("write failed: candidate file is not open");
    // Written as limit minus size_ so the sum cannot overflow; size_ never goes over the limit, so
    // the subtraction cannot wrap. With 10 bytes of room left, a 20-byte chunk is refused.
    if (bytes.size() > kUpdateSizeLimit - size_) {
      return refuse("update binary exceeded the 64 MiB safety limit");
    }
    size_ += bytes.size();
    EVP_DigestUpdate(md_, bytes.data(), bytes.size());
    const char* data = bytes.data();
    size_t left = bytes.size();
    // ::write may write only part of the buffer or be interrupted by a signal, so the loop resumes
    // until every byte is written and retries on EINTR.
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return refuse("write failed: " + errnoText(errno));
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    return ok();
  }

  // Synced and closed; the digest of what was written.
  Result<std::string> finish() {
    if (!fd_) return fail(ErrorKind::kInternal, "write failed: candidate file is not open");
    // The file is synced before it is closed, so the bytes that are verified and installed are on
    // disk.
    if (::fsync(fd_.get()) != 0) {
      return fail(ErrorKind::kInternal, "could not flush update binary: " + errnoText(errno));
    }
    if (int err = fd_.closeNow(); err != 0) {
      return fail(ErrorKind::kInternal, "could not close update binary: " + errnoText(err));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // The digest covers exactly the bytes given to write, in the order they arrived.
    EVP_DigestFinal_ex(md_, md.data(), &len);
    return hexLower(std::span<const unsigned char>(md.data(), len));
  }

  // Removes the file (every refusal once it exists, and after the install).
  void discard() {
    // The descriptor is closed first; the file is unlinked only if this sink created it, and
    // created_ is reset so a later destructor call does not unlink the path again.
    fd_ = UniqueFd();
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }
  bool created() const { return created_; }
  // The text of the sink's own refusal, when it ended the transfer.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  static std::string errnoText(int err) { return std::strerror(err); }
  Status refuse(std::string text) {
    // The refusal text is kept so that run can report the sink's own reason instead of the
    // client's transfer error.
    refused_ = text;
    return fail(ErrorKind::kRefused, std::move(text));
  }

  std::string stateDir_;
  std::string path_;
  EVP_MD_CTX* md_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  bool created_ = false;
  std::optional<std::string> refused_;
};

}  // namespace

// Each download client pins the server's leaf certificate by its SHA-256 and gives up after
// kDownloadLimit.
std::unique_ptr<HttpClient> makeUpdateDownloadClient(const std::string& pinHex) {
  CurlHttpClientOptions options;
  options.timeout = kDownloadLimit;
  options.pinnedLeafSha256 = pinHex;
  return std::make_unique<CurlHttpClient>(std::move(options));
}

Updater::Updater(UpdaterSettings settings, UpdaterDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {}

Outcome Updater::doUpdate(const UpdateRequest& request, std::string_view remoteAddr) {
  // try_to_lock: a second call made while an update runs gets kUpdateInProgress at once instead of
  // waiting.
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy.owns_lock()) return refusal(std::string(kUpdateInProgress));
  return run(request, remoteAddr);
}

Outcome Updater::run(const UpdateRequest& request, std::string_view remoteAddr) {
  if (request.url.empty() || request.sha256.empty()) {
    return refusal("update needs both url and sha256");
  }
  auto source = validateUpdateSource(request.url, remoteAddr, settings_.controlURL);
  if (!source) return refusal(errorText(source.error()));
  // The release key is parsed before any download, so a bad key refuses without network traffic.
  auto key = api::releasePublicKey(settings_.releaseKey);
  if (!key) return refusal(errorText(key.error()));
  if (request.sig.empty()) {
    return refusal("self-update requires a developer signature (sig) — refusing");
  }
  // The certificate fingerprint is required because it becomes the pin of the download client.
  auto pin = decodeFingerprint(request.tlsFingerprint);
  if (!pin) {
    return refusal("self-update requires the app HTTPS certificate fingerprint — refusing");
  }
  auto signature = api::base64Decode(request.sig);
  if (!signature) return refusal("bad signature encoding");

  // An accepted update that has not proven itself must not be replaced: its
  // rollback copy is the only known-good executable.
  {
    // The scope releases the receipt lock before the download, which may take as long as
    // kDownloadLimit.
    auto held = deps_.receipts.lock();
    auto current = deps_.receipts.readLocked();
    if (!current) return refusal(errorText(current.error()));
    if (*current && (*current)->state == kPending) {
      return refusal("a previous update is still pending its health hold — refusing");
    }
  }

  OutboundRequest get;
  get.method = "GET";
  get.url = std::string(source->buffer());
  std::unique_ptr<HttpClient> client = deps_.clientFor(fingerprintHex(*pin));
  const std::string candidate = joinPath(settings_.stateDir, kCandidateFileName);
  CandidateFile file(settings_.stateDir, candidate);
  auto answer = client->receive(get, file);
  // The sink's refusal is checked first, so its own text is reported rather than the transfer
  // error it causes.
  if (file.refused()) return refusal(*file.refused());
  if (!answer) return refusal("download failed: " + answer.error().message);
  // The transfer succeeded but begin never ran, so there is no file to check.
  if (!file.created()) return refusal("download failed: no answer body");
  auto digest = file.finish();
  if (!digest) return refusal(errorText(digest.error()));

  // The requested digest is trimmed and compared without regard to case: "  AB12…" matches
  // "ab12…".
  if (!equalFoldAscii(trimSpace(request.sha256), *digest)) {
    return refusal("sha256 mismatch — refusing (got " + *digest + ")");
  }
  {
    // The signature is checked against the file read back from disk, under the same size limit, so
    // it covers the bytes that are run and installed.
    auto bytes = readPrivateRegularFileBounded(candidate, static_cast<int64_t>(kUpdateSizeLimit));
    if (!bytes) return refusal("cannot re-read downloaded binary: " + bytes.error().message);
    if (!api::ed25519Verify(*key, *bytes, *signature)) {
      return refusal("release signature invalid — refusing");
    }
  }
  auto selfTest = inspectCandidateBinary(candidate, settings_.expected, settings_.selfTestLimit);
  if (!selfTest) return refusal(errorText(selfTest.error()));

  // With no known path, the packaged location is used as the install target.
  std::string target = settings_.executablePath ? settings_.executablePath() : std::string();
  if (target.empty()) target = std::string(kPackagedExecutable);
  // By default "/proc/self/exe" is read, so the rollback copy is the image that is running even if
  // its path was already replaced.
  const std::string image =
      settings_.executableImage.empty() ? std::string(kRunningImage) : settings_.executableImage;
  // The rollback copy exists before the pending receipt is written, because the candidate's health
  // hold restores from this file.
  if (Status kept = copyExecutable(image, joinPath(settings_.stateDir, kRollbackFileName)); !kept) {
    return refusal("could not preserve the current binary for rollback: " + kept.error().message);
  }
  if (deps_.stageHook) deps_.stageHook(UpdateStage::kRollbackCopied);

  UpdateReceipt receipt;
  receipt.state = kPending;
  receipt.fromVersion = settings_.expected.runningVersion;
  receipt.toVersion = selfTest->version;
  receipt.fromSHA256 = fileSHA256(image);
  receipt.toSHA256 = *digest;
  receipt.candidateSignature = request.sig;
  receipt.releaseKeyFingerprint = api::releaseKeyFingerprint(settings_.releaseKey);
  receipt.startedAt = deps_.receipts.timestamp();
  receipt.starts = 0;
  receipt.reason = "candidate accepted; awaiting first start and health hold";
  // Without the running image's digest or the key fingerprint the receipt would fail validation;
  // this refuses before anything is written, and the rollback file that was already copied stays.
  if (receipt.fromSHA256.empty() || receipt.releaseKeyFingerprint.empty()) {
    return refusal("could not create the update attestation — current binary kept");
  }
  // The pending receipt is saved before the install, so the candidate finds it on its first start.
  if (Status saved = deps_.receipts.save(receipt); !saved) {
    return refusal("could not persist the update receipt — current binary kept: " +
                   saved.error().message);
  }
  if (deps_.stageHook) deps_.stageHook(UpdateStage::kReceiptWritten);

  // The hook's kInstalled stage runs right after the rename, when the candidate is already in
  // place.
  Status installed = copyExecutable(candidate, target, [this] {
    if (deps_.stageHook) deps_.stageHook(UpdateStage::kInstalled);
  });
  if (!installed) {
    // A failed install marks the receipt as failed, so later updates are not refused as still
    // pending.
    deps_.receipts.failPendingUpdate("could not install the candidate");
    return refusal("install failed: " + installed.error().message);
  }
  // The candidate now lives at the executable's path; "qvwarden.new" goes.
  file.discard();
  if (deps_.installed) deps_.installed();
  // Only the first 12 hex digits of the digest go into the message.
  return {"installed verified candidate (" + digest->substr(0, 12) +
              "…); restarting into a 30-second health hold with automatic rollback",
          true};
}

}  // namespace qv::update
