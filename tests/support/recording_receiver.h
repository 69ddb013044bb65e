// A stand-in for the outside parties the agent talks to (notifier targets,
// the control server): an HTTP or HTTPS server on 127.0.0.1 at a free port
// that records every request and answers from a script, or never answers.
// HTTPS uses a self-signed certificate made for each receiver.
//
//   RecordingReceiver target(RecordingReceiver::kHttps);
//   target.answer({409, 201, 200});  // the last one repeats
//   ... client.send({.url = target.url() + "/ingest", ...}) ...
//   ASSERT_TRUE(target.waitForRequests(1));
//   target.requests()[0].header("X-QV-Key");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class RecordingReceiver {
 public:
  enum Transport { kHttp, kHttps };

  explicit RecordingReceiver(Transport transport = kHttp);
  ~RecordingReceiver();  // stops serving and closes every connection
  RecordingReceiver(const RecordingReceiver&) = delete;
  RecordingReceiver& operator=(const RecordingReceiver&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", without a slash.
  std::string url() const;
  // Lower-case hex SHA-256 of the certificate's DER bytes (HTTPS only).
  std::string fingerprint() const;
  std::string certificatePem() const;

  // Answers in turn, the last one repeated; 200 with no body until set.
  void answer(std::vector<int> statuses);
  void answer(std::vector<ScriptedAnswer> answers);
  // Answers computed from each request instead of the script.
  void answerWith(std::function<ScriptedAnswer(const RecordedRequest&)> responder);
  // Reads and records requests but never answers (and never closes).
  void staySilent(bool silent = true);

  std::vector<RecordedRequest> requests() const;
  void clear();
  // True once at least `count` requests were recorded within `limit`.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;  // the server's insides, defined beside it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
