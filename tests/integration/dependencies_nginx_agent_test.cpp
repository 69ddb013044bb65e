// "/dependencies" on the running agent over real TLS: a Debian-shaped nginx
// tree (a modules-enabled link into the packaged module folder, a
// sites-enabled link, a PHP-FPM socket) that nginx itself accepts, read
// through QVWARDEN_NGINX_CONF; the caller roles; and the one-request slot seen
// from many loopback sources.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "core/time_text.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

// Fixed paths of the packaged nginx and its echo-module snippet. The first test reports a missing
// prerequisite when either is absent.
constexpr std::string_view kNginx = "/usr/sbin/nginx";
constexpr std::string_view kEchoModule = "/usr/share/nginx/modules-available/mod-http-echo.conf";
// Sent in each POST body and expected back unchanged in the answer.
const std::string kChallenge(43, 'A');

bool nginxWithModule() {
  return ::access(std::string(kNginx).c_str(), X_OK) == 0 &&
         ::access(std::string(kEchoModule).c_str(), R_OK) == 0;
}

// What a Debian host has: nginx.conf including modules-enabled/*.conf (a link
// to the packaged snippet) and sites-enabled/* (a link to sites-available).
std::string writeDebianTree(const TempDir& dir) {
  // The pid file, error log and body temp path all point into the temp directory, so `nginx -t`
  // writes nothing outside it. The PHP site contains a '#' inside a quoted echo argument. The
  // returned path is used both for -c and for QVWARDEN_NGINX_CONF.
  std::string root = dir.file("nginx");
  dir.write("nginx/nginx.conf",
            "pid " + dir.file("nginx.pid") + ";\n" + "error_log " + dir.file("error.log") +
                ";\n" + "include " + root + "/modules-enabled/*.conf;\n" +
                "events { worker_connections 16; }\n"
                "http {\n  access_log off;\n  client_body_temp_path " + dir.file("tmp") +
                ";\n  include mime.types;\n  include sites-enabled/*;\n}\n");
  dir.write("nginx/mime.types", "types { text/html html; }\n");
  dir.write("nginx/fastcgi_params", "fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n");
  dir.write("nginx/sites-available/php",
            "server {\n  listen 127.0.0.1:9;  # never started: only `nginx -t` reads it\n"
            "  location ~ \\.php$ {\n    include fastcgi_params;\n"
            "    fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n  }\n"
            "  location /echo { echo \"a # b\"; }\n}\n");
  std::filesystem::create_directories(root + "/modules-enabled");
  std::filesystem::create_directories(root + "/sites-enabled");
  // The module link points outside the tree to the packaged snippet, while the site link stays
  // inside it.
  std::filesystem::create_symlink(kEchoModule, root + "/modules-enabled/50-mod-http-echo.conf");
  std::filesystem::create_symlink(root + "/sites-available/php", root + "/sites-enabled/php");
  return root + "/nginx.conf";
}

// A controller and an observer key already approved in the agent's state.
struct Keys {
  api::SigningKey controller;
  api::SigningKey observer;
};

// Writes both keys into the key store file before the agent starts, so no bearer bootstrap is
// needed. The result of load is discarded. The first key becomes the controller, the second an
// observer.
Keys approveKeys(const std::string& state) {
  auto controller = api::SigningKey::generate();
  auto observer = api::SigningKey::generate();
  EXPECT_TRUE(controller && observer);
  SystemClock clock;
  testing::RecordingAuditSink audit;
  std::filesystem::create_directories(state);
  api::KeyStore keys(joinPath(state, api::kKeysFileName), clock, audit);
  (void)keys.load();
  EXPECT_TRUE(keys.addFirstController(api::base64Encode(controller->publicKey()), "ops"));
  EXPECT_TRUE(keys.addRole(api::base64Encode(observer->publicKey()), "watch", "observer"));
  return {*controller, *observer};
}


TEST(DependenciesThroughTheAgent, DebianTreeGivesNginxToPhpFpmAndPostsNeedTheController) {
  if (!nginxWithModule()) {
    QV_MISSING_PREREQUISITE("nginx or its echo module (libnginx-mod-http-echo) is not installed");
  }
  TempDir dir;
  std::string conf = writeDebianTree(dir);
  auto check = testing::runProcess({std::string(kNginx), "-t", "-q", "-p", "/usr/share/nginx/",
                                    "-e", dir.file("error.log"), "-c", conf},
                                   testing::pathOnlyEnvironment());
  // Status 0 shows nginx itself accepts the tree the agent will read.
  ASSERT_EQ(check.status, 0) << check.err;

  Keys keys = approveKeys(dir.file("state"));
  testing::AgentProcess agent(
      {.state = dir.file("state"), .env = {"QVWARDEN_NGINX_CONF=" + conf}});
  ASSERT_TRUE(agent.ready()) << agent.process().err();

  // One relationship, nginx depends on php-fpm through fastcgi, taken from the fastcgi_pass to the
  // PHP-FPM socket.
  const std::string expected =
      "{\"schema\":1,\"source\":\"nginx\",\"available\":true,\"accessible\":true,"
      "\"complete\":true,\"relationships\":[{\"dependent\":\"nginx\",\"dependency\":\"php-fpm\","
      "\"kind\":\"fastcgi\"}]}\n";
  // Both roles may GET. An explicit single source gives the same answer, and a repeated source is
  // rejected with 400.
  EXPECT_EQ(testing::signedCall(agent.port(), keys.controller, "GET", "/dependencies"),
            std::make_pair(200, expected));
  EXPECT_EQ(testing::signedCall(agent.port(), keys.observer, "GET", "/dependencies?source=nginx"),
            std::make_pair(200, expected));
  EXPECT_EQ(testing::signedCall(agent.port(), keys.observer, "GET",
                                "/dependencies?source=nginx&source=nginx"),
            std::make_pair(400, std::string("one source is required\n")));

  std::string listeners = "{\"schema\":2,\"source\":\"dependencyListeners\",\"challenge\":\"" +
                          kChallenge + "\"}";
  std::string remote =
      "{\"schema\":2,\"source\":\"remoteConnections\",\"challenge\":\"" + kChallenge +
      "\",\"targets\":[{\"id\":\"host-b-0123456789abcdef\",\"dependency\":\"redis\","
      "\"listenerDigests\":[\"" + std::string(64, '0') + "\"]}]}";
  // Each schema-2 POST is refused to the observer with 403, while the controller gets 200 with the
  // challenge echoed back.
  for (const std::string& body : {listeners, remote}) {
    EXPECT_EQ(testing::signedCall(agent.port(), keys.observer, "POST", "/dependencies", body),
              std::make_pair(403, std::string("signed administrator required\n")));
    auto [status, answer] =
        testing::signedCall(agent.port(), keys.controller, "POST", "/dependencies", body);
    ASSERT_EQ(status, 200) << answer;
    auto json = parseJson(answer);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ((*json)["schema"], 2);
    EXPECT_EQ((*json)["challenge"], kChallenge);
  }
  // A 70,000-byte body is rejected as too large.
  auto [status, answer] = testing::signedCall(agent.port(), keys.controller, "POST",
                                              "/dependencies", std::string(70'000, ' '));
  EXPECT_EQ(status, 413) << answer;
}

TEST(DependenciesThroughTheAgent, ParallelRequestsFromManySourcesFindTheSlotBusy) {
  TempDir dir;
  // A tree near the read limits, so one parse lasts long enough to be overlapped.
  std::string line = std::string(26, 'x') + " " + std::string(6, 'y') + ";\n";
  // Each line is 26+1+6+2 = 35 bytes, and the loop stops before exceeding 50,000: 1428 lines,
  // 49,980 bytes per file.
  std::string body;
  while (body.size() + line.size() <= 50'000) body += line;
  dir.write("nginx/nginx.conf", "include conf.d/*.conf;\n");
  // Forty files, f100 to f139, all matched by the include glob.
  for (int i = 0; i < 40; ++i) dir.write("nginx/conf.d/f" + std::to_string(100 + i) + ".conf", body);

  Keys keys = approveKeys(dir.file("state"));
  testing::AgentProcess agent(
      {.state = dir.file("state"), .env = {"QVWARDEN_NGINX_CONF=" + dir.file("nginx/nginx.conf")}});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  // This first answer is the reference for every later 200. "complete":true shows the whole tree
  // fit within the read limits.
  auto [status, first] = testing::signedCall(agent.port(), keys.observer, "GET", "/dependencies");
  ASSERT_EQ(status, 200) << first;
  EXPECT_NE(first.find("\"complete\":true"), std::string::npos) << first;

  // Each round uses fresh sources (127.0.0.N), far below the class budget per source.
  bool busySeen = false;
  int next = 2;
  for (int round = 0; round < 10 && !busySeen; ++round) {
    constexpr int kParallel = 8;
    std::vector<std::pair<int, std::string>> answers(kParallel);
    std::vector<std::thread> threads;
    // Every thread spins until all eight exist, so their requests overlap.
    std::atomic<bool> go{false};
    for (int i = 0; i < kParallel; ++i) {
      std::string source = "127.0.0." + std::to_string(next++);
      // i and source are copied per thread. Each thread writes only its own slot of answers, which
      // is read after join.
      threads.emplace_back([&, i, source] {
        while (!go) std::this_thread::yield();
        answers[i] = testing::signedCall(agent.port(), keys.observer, "GET", "/dependencies", "", source);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int answered = 0;
    // Every non-200 answer must be exactly the busy 429, and every round must still serve at least
    // one request.
    for (const auto& [code, text] : answers) {
      if (code == 200) {
        ++answered;
        EXPECT_EQ(text, first);
      } else {
        EXPECT_EQ(code, 429) << text;
        EXPECT_EQ(text, "dependency classifier busy\n");
        busySeen = busySeen || code == 429;
      }
    }
    EXPECT_GE(answered, 1);
  }
  EXPECT_TRUE(busySeen);
}

}  // namespace
}  // namespace qv
