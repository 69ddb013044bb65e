/*
 * Drives the controller binary as a subprocess for one agent. Every run puts the launcher first,
 * then the fixed directory, agent URL and key options, then the caller's arguments. enrol comes
 * first, because it creates the directory and the key that later requests use. request parses the
 * ctl's standard output as JSON, and the event helpers build on it, while the audit helpers read
 * the agent's actions.log directly.
 */
#include "support/controller_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace qv::testing {

ControllerSession::ControllerSession(std::string ctlBinary, std::string dir, uint16_t agentPort,
                                     std::vector<std::string> launcher)
    : ctlBinary_(std::move(ctlBinary)),
      dir_(std::move(dir)),
      port_(agentPort),
      launcher_(std::move(launcher)) {}

ProcessResult ControllerSession::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(),
              {ctlBinary_, "--dir", dir_, "--agent", "https://127.0.0.1:" + std::to_string(port_),
               "--key", dir_ + "/controller.key"});
  argv.insert(argv.end(), args.begin(), args.end());
  // Each run gets only PATH in its environment and up to 60 seconds.
  return runProcess(argv, pathOnlyEnvironment(), std::chrono::seconds(60));
}

std::string ControllerSession::enrol(const std::string& bootstrapToken) {
  std::filesystem::create_directories(dir_);
  const std::string tokenFile = dir_ + "/bootstrap-token";
  {
    std::ofstream out(tokenFile);
    out << bootstrapToken << "\n";
  }
  // Replaces the file's permissions with owner read and write only.
  std::filesystem::permissions(
      tokenFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"keygen"}, {"pin"}, {"enroll", "--label", "ops", "--token-file", tokenFile}}) {
    ProcessResult r = run(args);
    // Stops at the first step that fails; the message names it, e.g. "pin: " followed by its error
    // and output.
    if (r.status != 0) return args.front() + ": " + r.err + r.out;
  }
  return "";
}

Json ControllerSession::request(const std::string& method, const std::string& path,
                                const std::string& body) const {
  std::vector<std::string> args = {"request", method, path};
  // An empty body is left out entirely rather than passed as an empty argument.
  if (!body.empty()) args.push_back(body);
  ProcessResult r = run(args);
  EXPECT_EQ(r.status, 0) << method << " " << path << ": " << r.err << r.out;
  auto parsed = parseJson(r.out);
  // Unparsable output gives a null Json, which events() treats as no events.
  return parsed ? *parsed : Json();
}

std::vector<Json> ControllerSession::events() const {
  Json answer = request("GET", "/events");
  if (!answer.contains("events") || !answer["events"].is_array()) return {};
  return std::vector<Json>(answer["events"].begin(), answer["events"].end());
}

std::vector<std::string> ControllerSession::eventDetails() const {
  std::vector<std::string> details;
  for (const auto& e : events()) details.push_back(e.value("detail", ""));
  return details;
}

std::string ControllerSession::waitForEventMatching(const std::string& pattern,
                                                    std::chrono::seconds limit) const {
  const std::regex re(pattern);
  std::string found;
  (void)eventually(
      [&] {
        for (const auto& detail : eventDetails()) {
          // regex_search lets the pattern match any part of a detail; the first match in list
          // order wins and is kept in found.
          if (std::regex_search(detail, re)) {
            found = detail;
            return true;
          }
        }
        return false;
      },
      limit, std::chrono::seconds(2));
  return found;
}

std::vector<Json> auditRecords(const std::string& stateDir, const std::string& op,
                               const char* target) {
  std::vector<Json> found;
  const std::string path = stateDir + "/actions.log";
  if (!std::filesystem::exists(path)) return found;
  std::istringstream lines(readWholeFile(path));
  for (std::string line; std::getline(lines, line);) {
    auto record = parseJson(line);
    // Lines that are not JSON, or that carry another op, are skipped.
    if (!record || record->value("op", "") != op) continue;
    if (target != nullptr && record->value("target", "") != target) continue;
    found.push_back(*record);
  }
  return found;
}

void expectOneWatchdogRebootRecorded(const std::string& stateDir, const std::string& service) {
  auto reboots = auditRecords(stateDir, "watchdog_reboot");
  // ASSERT_EQ returns from this function on a wrong count, so reboots[0] is read only when exactly
  // one exists.
  ASSERT_EQ(reboots.size(), 1u);
  EXPECT_EQ(reboots[0]["target"], service);
  EXPECT_EQ(reboots[0]["ok"], true);
  const std::string reason = readWholeFile(stateDir + "/watchdog-reboot-reason");
  // The reason must be a single line: a UTC timestamp to the second, the fixed text, the service,
  // a space, then at least one more character.
  EXPECT_TRUE(std::regex_match(
      reason, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ Quorvane watchdog "
                         "initiated reboot: " +
                         service + " .+\n")))
      << reason;
}

}  // namespace qv::testing
