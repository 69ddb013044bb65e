// The outbound client streaming a body to a sink: the sink judges the status
// and declared length before any body byte, sees every byte once, and its
// refusal ends the transfer and is the answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/http_client.h"
#include "support/fakes/recording_http_client.h"
#include "support/release_server.h"

namespace qv {
namespace {

class RecordingSink final : public BodySink {
 public:
  explicit RecordingSink(size_t refuseAfter = SIZE_MAX) : refuseAfter_(refuseAfter) {}
  Status begin(int status, std::optional<uint64_t> declared) override {
    ++begun;
    this->status = status;
    this->declared = declared;
    if (status != 200) return fail(ErrorKind::kRefused, "status " + std::to_string(status));
    return ok();
  }
  Status write(std::string_view bytes) override {
    body.append(bytes);
    if (body.size() > refuseAfter_) return fail(ErrorKind::kTooLarge, "too much");
    return ok();
  }
  int begun = 0;
  int status = 0;
  std::optional<uint64_t> declared;
  std::string body;

 private:
  size_t refuseAfter_;
};

TEST(BodyStreamTest, TheSinkSeesStatusLengthAndEveryByte) {
  testing::ReleaseServer server;
  CurlHttpClient client({.timeout = std::chrono::seconds(10),
                         .answerLimit = 16,  // the cap of send(), not of a stream
                         .pinnedLeafSha256 = server.fingerprint()});
  const std::string body(3 << 20, 'b');
  struct Case {
    const char* name;
    bool chunked;
    int status;
    size_t refuseAfter;
    std::optional<uint64_t> declared;
    std::string error;  // empty: the answer
  } cases[] = {
      {"declared", false, 200, SIZE_MAX, body.size(), ""},
      {"chunked", true, 200, SIZE_MAX, std::nullopt, ""},
      {"redirect", false, 302, SIZE_MAX, 0, "status 302"},
      {"refused mid-body", true, 200, 1 << 20, std::nullopt, "too much"},
  };
  for (const auto& c : cases) {
    testing::ReleaseAnswer answer;
    answer.status = c.status;
    answer.body = c.status == 200 ? body : "";
    answer.chunked = c.chunked;
    server.serve(answer);
    RecordingSink sink(c.refuseAfter);
    auto got =
        client.receive({.method = "GET", .url = server.url(), .headers = {}, .body = {}}, sink);
    EXPECT_EQ(sink.begun, 1) << c.name;
    EXPECT_EQ(sink.status, c.status) << c.name;
    EXPECT_EQ(sink.declared, c.declared) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->status, 200);
      EXPECT_TRUE(got->body.empty()) << "the body went to the sink";
      EXPECT_EQ(sink.body, body) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      EXPECT_LT(sink.body.size(), body.size()) << c.name;
    }
  }
}

// A client without streaming of its own (the fakes) hands over what it kept.
TEST(BodyStreamTest, TheDefaultHandsOverTheKeptBody) {
  OutboundAnswer answer;
  answer.status = 200;
  answer.body = "release";
  testing::RecordingHttpClient client({answer});
  RecordingSink sink;
  auto got = client.receive(
      {.method = "GET", .url = "https://x/agent/binary", .headers = {}, .body = {}}, sink);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(sink.declared, 7u);
  EXPECT_EQ(sink.body, "release");
}

}  // namespace
}  // namespace qv
