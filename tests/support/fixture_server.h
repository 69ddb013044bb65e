// A stand-in for a local administration interface: HTTP on 127.0.0.1 at a
// free port, answering recorded fixtures by request path (query ignored) and
// 404 for any other path, recording every request. Built on
// RecordingReceiver.
//
//   FixtureServer admin;
//   admin.serve("/api/workers", {200, {}, R"({"w1": {}})"});
//   ... GET http://127.0.0.1:{admin.port()}/api/workers ...
//   admin.requests()[0].target;  // "/api/workers"
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_receiver.h"

namespace qv::testing {

class FixtureServer {
 public:
  FixtureServer() {
    receiver_.answerWith([this](const RecordedRequest& request) {
      std::string path = request.target.substr(0, request.target.find('?'));
      std::lock_guard lock(mutex_);
      auto it = fixtures_.find(path);
      if (it == fixtures_.end()) return ScriptedAnswer{404, {}, "not found"};
      return it->second;
    });
  }

  uint16_t port() const { return receiver_.port(); }

  void serve(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    fixtures_[path] = std::move(answer);
  }
  // A 200 with a JSON body.
  void serveJson(const std::string& path, std::string body) {
    serve(path, ScriptedAnswer{200, {{"Content-Type", "application/json"}}, std::move(body)});
  }

  std::vector<RecordedRequest> requests() const { return receiver_.requests(); }
  // Each request's target, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : receiver_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ScriptedAnswer> fixtures_;
  RecordingReceiver receiver_{RecordingReceiver::kHttp};  // last: stops before the fixtures go
};

}  // namespace qv::testing
