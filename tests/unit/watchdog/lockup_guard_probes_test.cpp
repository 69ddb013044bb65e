/*
 * Checks the probes the lockup guard uses to judge a host. One asks whether a loopback port sends
 * an SSH greeting, one whether an address can be dialled, and the rest how gateway and target
 * lists combine dialling with a ping fallback. Greeter gives each test a real loopback listener
 * with a fixed greeting, served from a background thread. Where the answer must be exact, a
 * scripted dialler and FakeRunner stand in for the network, and one test runs a real ping inside a
 * private network namespace.
 */
#include "watchdog/lockup_guard_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "core/runners.h"
#include "support/fakes/fake_runner.h"
#include "support/free_port.h"
#include "support/prerequisite.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;

// A loopback listener that greets each connection with `greeting` (nothing
// when empty) and keeps it open until the test ends.
class Greeter {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back afterwards;
  // bound_ is true only if both bind and listen succeed.
  Greeter(int family, std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      int v6only = 1;
      ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      length = sizeof *in6;
    }
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
             ::listen(fd_.get(), 8) == 0;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    // A blocking accept does not see stop requests, so the loop ends when accept fails after the
    // destructor has shut the listening socket down.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        // The write result is dropped; a short or failed greeting can only make the check under
        // test fail.
        if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
        accepted_.push_back(UniqueFd(c));
      }
    });
  }
  // thread_ is declared last, so it is destroyed, and joined, before accepted_ and fd_ close their
  // descriptors.
  ~Greeter() {
    thread_.request_stop();
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  std::string greeting_;
  UniqueFd fd_;
  bool bound_ = false;
  int port_ = 0;
  std::vector<UniqueFd> accepted_;
  std::jthread thread_;
};

// Short limits keep the silent and refused cases quick: the silent greeter is given up on after
// the 500 ms banner wait.
const LockupProbeLimits kQuick{
    .sshConnect = 1000ms, .sshBanner = 500ms, .dial = 1000ms, .answer = 3000ms};

TEST(SshBannerTest, OnlyAnSshGreetingCounts) {
  Greeter ssh(AF_INET, "SSH-2.0-OpenSSH_9.2\r\n");
  Greeter http(AF_INET, "HTTP/1.1 400 Bad Request\r\n\r\n");
  Greeter silent(AF_INET, "");
  Greeter shortGreeting(AF_INET, "SSH");
  // The IPv6 greeter's port held on 127.0.0.1 too, bound and not listening, so
  // the IPv4 attempt is refused there instead of reaching another program's
  // listener on the same port number.
  std::unique_ptr<Greeter> v6;
  UniqueFd v4Reserved;
  // Up to 20 tries: each builds a new IPv6 greeter and tries to bind its port number on 127.0.0.1.
  // If another program already uses that port there, the loop tries again; a host without IPv6
  // ends the loop at once.
  for (int attempt = 0; attempt < 20 && !v4Reserved; ++attempt) {
    v6 = std::make_unique<Greeter>(AF_INET6, "SSH-2.0-x\r\n");
    if (!v6->bound()) break;
    UniqueFd reserve(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(v6->port()));
    // The reserved socket is bound but never listens, so IPv4 connections to that port are
    // refused.
    if (::bind(reserve.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) v4Reserved = std::move(reserve);
  }
  ASSERT_TRUE(ssh.bound() && http.bound() && silent.bound() && shortGreeting.bound());
  EXPECT_TRUE(sshBannerOK(ssh.port(), kQuick));
  EXPECT_FALSE(sshBannerOK(http.port(), kQuick));
  EXPECT_FALSE(sshBannerOK(silent.port(), kQuick));
  EXPECT_FALSE(sshBannerOK(shortGreeting.port(), kQuick));
  // Nothing listens on a free port, so the connection is refused and no banner can arrive.
  EXPECT_FALSE(sshBannerOK(static_cast<int>(qv::testing::freePort()), kQuick));
  EXPECT_FALSE(sshBannerOK(0, kQuick));
  // Checked only when both the IPv6 listener and the IPv4 reservation exist.
  if (v6->bound() && v4Reserved) {
    EXPECT_TRUE(sshBannerOK(v6->port(), kQuick)) << "refused on 127.0.0.1, answered on [::1]";
  }
}

TEST(LockupDialTest, ListeningAndRefusingPortsAreReachable) {
  Greeter listening(AF_INET, "");
  ASSERT_TRUE(listening.bound());
  EXPECT_TRUE(lockupDialReachable("127.0.0.1:" + std::to_string(listening.port()), 1s));
  // A refused connection still counts as reachable: the far end answered, even if only to refuse.
  EXPECT_TRUE(lockupDialReachable("127.0.0.1:" + std::to_string(qv::testing::freePort()), 1s));
  // An address without a port and a port beyond 65535 are both rejected.
  EXPECT_FALSE(lockupDialReachable("127.0.0.1", 1s));
  EXPECT_FALSE(lockupDialReachable("127.0.0.1:99999", 1s));
  EXPECT_TRUE(isConnRefused(ECONNREFUSED));
  EXPECT_FALSE(isConnRefused(ETIMEDOUT));
}

TEST(LockupNetworkConcurrentTest, AnyAnsweringTargetMakesTheNetworkReachable) {
  qv::testing::FakeRunner runner;  // every ping fails
  SystemLockupProbes probes(runner, kQuick);
  // Only one address dials successfully, so every other target must fall through to the ping,
  // which always fails here.
  probes.setDial([](std::string_view address) { return address == "192.0.2.7:443"; });
  EXPECT_FALSE(probes.networkReachable("", {}));
  EXPECT_FALSE(probes.networkReachable("", {" ", ""}));
  // Targets are trimmed: the padded bare host is tried on its default ports, and its port 443 dial
  // is the one that succeeds.
  EXPECT_TRUE(probes.networkReachable("", {"198.51.100.1:22", " 192.0.2.7 "}));
  EXPECT_TRUE(probes.networkReachable("192.0.2.7", {}));  // the gateway alone arms the check
  // No dial succeeds here, so each target ends in a ping; the asserts below show that both the
  // bare IPv4 and the bare IPv6 host were pinged.
  EXPECT_FALSE(probes.networkReachable("", {"198.51.100.1", "2001:db8::1", "[2001:db8::2]:80"}));
  auto calls = runner.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ping -c 1 -W 2 -- 2001:db8::1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ping -c 1 -W 2 -- 198.51.100.1"), calls.end());
}

TEST(LockupNetworkTest, BareHostsTryTheirPortsInOrderThenPing) {
  qv::testing::FakeRunner runner;
  // Only this host's ping reports a received packet; every dial below fails.
  runner.answer("ping -c 1 -W 2 -- 203.0.113.9", "1 received");
  SystemLockupProbes probes(runner, kQuick);
  std::vector<std::string> dialled;
  probes.setDial([&](std::string_view address) {
    dialled.emplace_back(address);
    return false;
  });
  EXPECT_TRUE(probes.hostReachable("203.0.113.9", true));
  EXPECT_EQ(dialled,
            (std::vector<std::string>{"203.0.113.9:53", "203.0.113.9:443", "203.0.113.9:80"}));
  dialled.clear();
  // With the second argument false, the IPv6 host is dialled in brackets and, as the runner's call
  // list shows, never pinged.
  EXPECT_FALSE(probes.hostReachable("2001:db8::5", false));
  EXPECT_EQ(dialled.front(), "[2001:db8::5]:53");
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"ping -c 1 -W 2 -- 203.0.113.9"}));
}

// A real ping inside a network namespace of this test's own, where only lo
// exists: nothing can reach beyond the namespace.
TEST(LockupNetworkTest, RealPingInsideAPrivateNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  bool down = true, up = false, skipped = false;
  // unshare applies to the calling thread, so a separate thread keeps the namespace away from the
  // rest of the test binary.
  std::thread([&] {
    // The namespace belongs to this thread only, and to what it starts.
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    SystemCommandRunner runner;
    SystemLockupProbes probes(runner);
    probes.setDial([](std::string_view) { return false; });
    // A new network namespace starts with lo down, so even the loopback address cannot answer.
    down = probes.hostReachable("127.0.0.1", true);
    if (!runner.runBoundedArgv("ip", {"link", "set", "lo", "up"}).success) {
      skipped = true;
      return;
    }
    up = probes.hostReachable("127.0.0.1", true);
  }).join();
  // The flags are read only after join, so the thread's writes are complete.
  if (skipped) QV_MISSING_PREREQUISITE("no private network namespace here");
  EXPECT_FALSE(down) << "lo down";
  EXPECT_TRUE(up) << "lo up";
}

}  // namespace
}  // namespace qv::watchdog
