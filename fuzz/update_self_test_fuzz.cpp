// A candidate's "--self-test" output: it is accepted only as one healthy
// record for linux/amd64, schema 1, not older than 1.29.0; every refusal is
// one of the check's texts.
#include "fuzz_support.h"
#include "update/self_test_check.h"
#include "update/semantic_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  const qv::update::SelfTestExpectation running{"1.29.0", "linux", "amd64"};
  auto got = qv::update::validateSelfTestOutput(input, running);
  if (got) {
    QV_FUZZ_CHECK(got->schema == 1 && got->ok && !got->version.empty());
    QV_FUZZ_CHECK(got->os == "linux" && got->arch == "amd64");
    QV_FUZZ_CHECK(!qv::update::semanticVersionLess(got->version, "1.29.0"));
    return 0;
  }
  const std::string& text = got.error().message;
  QV_FUZZ_CHECK(text == "candidate returned an invalid self-test result — current binary kept" ||
                text.starts_with("candidate is for ") ||
                text.starts_with("candidate would downgrade qvwarden from 1.29.0 to "));
  return 0;
}
