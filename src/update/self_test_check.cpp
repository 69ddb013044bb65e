/*
 * Runs a candidate executable with "--self-test" and checks the JSON record it prints against the
 * running release's version and this build's os and arch. inspectCandidateBinary turns the
 * runner's outcome into refusals and passes usable output to validateSelfTestOutput, which does
 * every check of the record. Every refusal is kRefused, with text that says why the candidate was
 * not accepted.
 */
#include "update/self_test_check.h"

#include "core/runners.h"
#include "core/text.h"
#include "json/json.h"
#include "update/semantic_version.h"

namespace qv::update {
namespace {

// One text for every malformed, mistyped or incomplete record.
constexpr std::string_view kInvalidResult =
    "candidate returned an invalid self-test result — current binary kept";

std::unexpected<Error> refuse(std::string text) {
  return fail(ErrorKind::kRefused, std::move(text));
}

}  // namespace

Result<UpdateSelfTest> validateSelfTestOutput(std::string_view output,
                                              const SelfTestExpectation& expected) {
  auto json = parseJson(output);  // refuses anything but white space after the value
  if (!json || !json->is_object()) return refuse(std::string(kInvalidResult));
  UpdateSelfTest record;
  ObjectReader reader(*json, DecodeMode::kLenient);
  reader.field("schema", record.schema)
      .field("ok", record.ok)
      .field("version", record.version)
      .field("os", record.os)
      .field("arch", record.arch);
  // reader.finish fails when a member has the wrong type; schema must be 1, ok true and version
  // non-empty.
  if (!reader.finish() || record.schema != 1 || !record.ok || record.version.empty()) {
    return refuse(std::string(kInvalidResult));
  }
  if (record.os != expected.os || record.arch != expected.arch) {
    return refuse("candidate is for " + record.os + "/" + record.arch + ", not " + expected.os +
                  "/" + expected.arch);
  }
  // Only a strictly older version is refused: with "1.29.0" running, "1.28.9" is refused and
  // "1.29.0" itself passes.
  if (semanticVersionLess(record.version, expected.runningVersion)) {
    return refuse("candidate would downgrade qvwarden from " + expected.runningVersion + " to " +
                  record.version + " — refusing");
  }
  return record;
}

Result<UpdateSelfTest> inspectCandidateBinary(const std::string& path,
                                              const SelfTestExpectation& expected,
                                              std::chrono::milliseconds limit) {
  // One buffer for both streams: the runner reads them on one thread, and a
  // failing candidate's first line may be on either.
  CappedBuffer output(kSelfTestOutputLimit);
  Command command = makeCommand(path, {"--self-test"});
  command.stdoutWriter = &output;
  command.stderrWriter = &output;
  CommandOutcome outcome = runConfiguredCommand(CommandContext::withTimeout(limit), command);
  switch (outcome.kind) {
    case CommandOutcome::Kind::kDeadlineExceeded:
    case CommandOutcome::Kind::kCancelled:
      return refuse("candidate self-test timed out — current binary kept");
    case CommandOutcome::Kind::kSucceeded:
    // kOutputStopped means the 1 MiB buffer filled up; what was collected is still validated, and
    // a cut-off JSON value fails to parse and gives the invalid-result refusal.
    case CommandOutcome::Kind::kOutputStopped:
      break;
    default: {
      // The first line of the combined output explains the failure; when there is no output, the
      // runner's own error text is used instead.
      std::string_view first = firstLine(output.bytes());
      return refuse("candidate self-test failed — current binary kept: " +
                    std::string(first.empty() ? std::string_view(outcome.error) : first));
    }
  }
  return validateSelfTestOutput(output.bytes(), expected);
}

}  // namespace qv::update
