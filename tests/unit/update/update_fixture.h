// What the update tests share: a previous executable in a scratch directory,
// a release key, a loopback release server and an Updater wired to them.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "platform/system_info.h"
#include "support/fake_clock.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace qv::update {

// The controller's address as doUpdate receives it; the source check compares only its host part.
inline constexpr const char* kPeer = "127.0.0.1:40000";
// A shell script that prints a line, so after a failed or interrupted update the executable still
// runs with non-empty output.
inline const std::string kPreviousBytes = "#!/bin/sh\necho previous release\n";

// lstat rather than stat, so a dangling symbolic link at the path still counts as present.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A broken release from tests/data/update, for this build's processor.
inline std::string script(const std::string& name) {
  // Every @ARCH@ is replaced by this build's processor name; 6 is the placeholder's length.
  std::string text = testing::readWholeFile(std::string(QV_UPDATE_DATA) + "/" + name);
  for (size_t at; (at = text.find("@ARCH@")) != std::string::npos;) {
    text.replace(at, 6, platform::archName());
  }
  return text;
}

// The script prints a self-test record for linux and this processor, so it passes the candidate
// check whenever version is newer than 1.29.0.
inline std::string goodRelease(const std::string& version = "1.30.0") {
  return "#!/bin/sh\necho '{\"arch\":\"" + std::string(platform::archName()) +
         "\",\"ok\":true,\"os\":\"linux\",\"schema\":1,\"toolchain\":\"sh\",\"version\":\"" +
         version + "\"}'\n";
}

// Scripted answers (set field by field: g++ 12 warns about designated
// initialisers that leave members with defaults out).
inline testing::ReleaseAnswer serving(std::string body, bool chunked = false) {
  testing::ReleaseAnswer a;
  a.body = std::move(body);
  a.chunked = chunked;
  return a;
}
inline testing::ReleaseAnswer redirect(int status, std::string location) {
  testing::ReleaseAnswer a;
  a.status = status;
  a.location = std::move(location);
  return a;
}
// A one-byte body sent under a separately declared length, so the header can claim a size other
// than what arrives.
inline testing::ReleaseAnswer declaring(uint64_t length) {
  testing::ReleaseAnswer a = serving("x");
  a.declaredLength = length;
  return a;
}

// Declaration order matters: receipts is built from state, writer and clock, and executable from
// dir.
struct UpdateFixture {
  testing::TempDir dir;
  testing::FakeClock clock;
  PrivateStateWriter writer;
  std::string state = dir.file("state");
  std::string executable = dir.write("bin/qvwarden", kPreviousBytes, 0755);
  api::SigningKey key = *api::SigningKey::generate();
  UpdateReceipts receipts{state, writer, clock};
  testing::ReleaseServer server;
  // Counts calls to the installed callback; expectNothingChanged requires 0.
  std::atomic<int> installed{0};
  std::chrono::milliseconds selfTestLimit = kSelfTestLimit;
  std::function<void(UpdateStage)> stageHook;

  // Builds a new Updater from the current fields, so a test must set selfTestLimit or stageHook
  // first. The lambdas capture this, so the fixture must outlive the updater.
  Updater updater() {
    return Updater(
        UpdaterSettings{.stateDir = state,
                        .releaseKey = api::base64Encode(key.publicKey()),
                        .controlURL = "",
                        .expected = {"1.29.0", "linux", std::string(platform::archName())},
                        .selfTestLimit = selfTestLimit,
                        .executablePath = [this] { return executable; },
                        .executableImage = executable},
        UpdaterDeps{.receipts = receipts,
                    .clientFor = makeUpdateDownloadClient,
                    .installed = [this] { ++installed; },
                    .stageHook = stageHook});
  }
  // A request for `bytes` as the controller would send it, signed over `signed_`.
  UpdateRequest request(const std::string& bytes, const std::string& signedBytes) {
    // The digest is taken over bytes but the signature over signedBytes, so a test can make the
    // two disagree. The server's fingerprint is passed in as the pin for its certificate.
    return {server.url(), api::sha256Hex(bytes), api::base64Encode(*key.sign(signedBytes)),
            server.fingerprint()};
  }
  UpdateRequest request(const std::string& bytes) { return request(bytes, bytes); }
  // The previous executable must be intact, with no staged copy, receipt or rollback copy, and no
  // install reported.
  void expectNothingChanged(const std::string& row) {
    EXPECT_EQ(testing::readWholeFile(executable), kPreviousBytes) << row;
    EXPECT_FALSE(exists(state + "/qvwarden.new")) << row;
    EXPECT_FALSE(exists(state + "/update-receipt.json")) << row;
    EXPECT_FALSE(exists(state + "/qvwarden.rollback")) << row;
    EXPECT_EQ(installed, 0) << row;
  }
};

}  // namespace qv::update
