// One 64 MiB release through the update path on loopback: the pinned
// download written to "qvwarden.new" and hashed as it arrives, the digest
// compared and the Ed25519 signature checked over the file read back. The
// candidate's self-test then refuses it (it is a script that exits 3), so
// nothing is installed. Prints the seconds and the growth of peak RSS; the
// goal is one 64 MiB copy in memory (the signature check's), not two.
//
//   build/<dir>/bench/qv_bench_update_download [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_writer.h"
#include "platform/system_info.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace {

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The release server runs in a child process that alone ever holds the
// candidate's bytes, so the parent's peak RSS shows only what the update
// path itself needs. It sends "port fingerprint sha256 sig key" and serves
// until the parent closes the pipe.
struct Release {
  pid_t pid = -1;
  int done = -1;
  qv::update::UpdateRequest request;
  std::string releaseKey;
};

Release startReleaseChild() {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    using namespace qv;
    ::close(up[0]);
    ::close(down[1]);
    std::string candidate = "#!/bin/sh\nexit 3\n#";
    candidate.resize(update::kUpdateSizeLimit, 'x');
    auto key = api::SigningKey::generate();
    auto signature = key->sign(candidate);
    testing::ReleaseServer server;
    testing::ReleaseAnswer answer;
    answer.body = candidate;
    server.serve(std::move(answer));
    std::string line = std::to_string(server.port()) + " " + server.fingerprint() + " " +
                       api::sha256Hex(candidate) + " " + api::base64Encode(*signature) + " " +
                       api::base64Encode(key->publicKey()) + "\n";
    if (::write(up[1], line.data(), line.size()) < 0) ::_exit(1);
    char byte;
    while (::read(down[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string line;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(up[0]);
  char port[16], fingerprint[80], sha[80], sig[128], key[64];
  if (std::sscanf(line.c_str(), "%15s %79s %79s %127s %63s", port, fingerprint, sha, sig, key) != 5)
    std::exit(1);
  Release release;
  release.pid = pid;
  release.done = down[1];
  release.request = {std::string("https://127.0.0.1:") + port + "/agent/binary", sha, sig,
                     fingerprint};
  release.releaseKey = key;
  return release;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  Release release = startReleaseChild();
  testing::TempDir dir;
  const std::string executable = dir.write("bin/qvwarden", "#!/bin/sh\necho previous\n", 0755);
  SystemClock clock;
  PrivateStateWriter writer;
  update::UpdateReceipts receipts(dir.file("state"), writer, clock);
  update::Updater updater(
      update::UpdaterSettings{.stateDir = dir.file("state"),
                              .releaseKey = release.releaseKey,
                              .controlURL = "",
                              .expected = {"1.29.0", "linux", std::string(platform::archName())},
                              .selfTestLimit = update::kSelfTestLimit,
                              .executablePath = [&] { return executable; },
                              .executableImage = executable},
      update::UpdaterDeps{.receipts = receipts,
                          .clientFor = update::makeUpdateDownloadClient,
                          .installed = {},
                          .stageHook = {}});

  const long before = peakRssKiB();
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    Outcome got = updater.doUpdate(release.request, "127.0.0.1:1");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("run %d: %.3f s, peak RSS growth %.1f MiB: %s\n", i + 1, seconds,
                static_cast<double>(peakRssKiB() - before) / 1024.0, got.output.c_str());
  }
  ::close(release.done);
  ::waitpid(release.pid, nullptr, 0);
  return 0;
}
