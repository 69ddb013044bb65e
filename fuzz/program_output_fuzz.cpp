// Output of the programs the agent reads (smartctl, systemctl, nvidia-smi,
// rocm-smi, ipmitool, journalctl, the crash-loop journal query, ufw, nft,
// iptables), sshd_config lines and the message brokers' tool outputs and
// admin answers, chosen by the first byte. A parsed device
// or service name is always one the agent may pass on as a single argument,
// counts stay within their bounds, readings are finite, and the journal table
// has one line per entry under its header, each within the line width.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "diagnostics/audit_report.h"
#include "diagnostics/log_reader.h"
#include "fuzz_support.h"
#include "metrics/collectors.h"
#include "metrics/disk_health.h"
#include "platform/firewall_posture.h"
#include "platform/service_manager.h"
#include "queues/queue_health.h"
#include "queues/queue_numbers.h"
#include "queues/queue_providers.h"
#include "watchdog/crash_samples.h"

namespace {

using namespace qv;

// A program argument the agent may build from another program's output:
// never an option, no white space or control characters.
bool singleArgument(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

void smartctlScan(std::string_view text) {
  auto devices = parseSmartctlScan(text);
  QV_FUZZ_CHECK(devices.size() <= kMaxSmartDevices);
  for (const auto& d : devices) {
    QV_FUZZ_CHECK(d.path.starts_with("/dev/") && singleArgument(d.path));
    QV_FUZZ_CHECK(d.type.empty() || singleArgument(d.type));
  }
}

void smartctlReport(std::string_view text) {
  (void)badSectorsFromReport(text);
  std::string model = smartctlModel(text);
  QV_FUZZ_CHECK(model.find('\n') == std::string::npos);
}

void systemdListings(std::string_view text) {
  for (const auto& s : platform::parseSystemdUnitList(text)) {
    QV_FUZZ_CHECK(platform::plausibleServiceName(s.name) && singleArgument(s.name));
  }
  for (const auto& name : platform::parseSystemdUnitFiles(text)) {
    QV_FUZZ_CHECK(platform::plausibleServiceName(name) && singleArgument(name));
  }
}

void gpuTools(std::string_view text, bool nvidia) {
  auto gpus = nvidia ? parseNvidiaSmi(text) : parseRocmSmi(text);
  QV_FUZZ_CHECK(gpus.size() <= text.size());
  for (const auto& g : gpus) {
    for (double v : {g.tempC, g.utilPct, g.memUsedMB, g.memTotalMB, g.powerW, g.fanPct}) {
      QV_FUZZ_CHECK(std::isfinite(v));
    }
  }
  auto power = hostPowerFrom(parseIpmiPowerReading(text), gpus);
  if (power) QV_FUZZ_CHECK(std::isfinite(power->watts));
}

void journal(std::string_view text, bool withProvider) {
  auto entries = diagnostics::parseJournalLines(text);
  std::string table = diagnostics::renderJournalTable(entries, withProvider);
  if (entries.empty()) {
    QV_FUZZ_CHECK(table.empty());
    return;
  }
  size_t lines = 0;
  for (size_t start = 0;;) {
    size_t end = std::min(table.find('\n', start), table.size());
    QV_FUZZ_CHECK(end - start <= diagnostics::kLogLineWidth);
    ++lines;
    if (end == table.size()) break;
    start = end + 1;
  }
  QV_FUZZ_CHECK(lines == entries.size() + 2);  // the header and its rule, then a line an entry
}

// Crash samples from journalctl's JSON: trusted senders only, names an
// event can carry, counts of entries actually in the input.
void crashJournal(std::string_view text) {
  const qv::Clock::WallTime now{std::chrono::seconds{1765800600}};
  auto samples = watchdog::parseJournalCrashSamples(text, now);
  int64_t total = 0;
  for (const auto& s : samples) {
    QV_FUZZ_CHECK(s.source == watchdog::kServiceSource || s.source == watchdog::kCrashReportSource);
    QV_FUZZ_CHECK(!s.name.empty() && s.name.size() <= 200 && !watchdog::crashReporterName(s.name));
    for (char c : s.name) QV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    QV_FUZZ_CHECK(s.recent >= 1);
    total += s.recent;
  }
  QV_FUZZ_CHECK(static_cast<size_t>(total) <= diagnostics::parseJournalLines(text).size());
}

// ufw, nft and iptables answers: the parse rules never fail, and a rule
// that finds the firewall on finds it in the lower-cased text too.
void firewallOutputs(std::string_view text) {
  (void)platform::ufwStateFromText(text);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  QV_FUZZ_CHECK(platform::nftRulesetHooksInput(text) == platform::nftRulesetHooksInput(lower));
  QV_FUZZ_CHECK(platform::iptablesGuardsInput(text) == platform::iptablesGuardsInput(lower));
}

// sshd_config lines: each printed line is one line of the input, trimmed,
// never a comment, and begins with a keyword and its separator.
void sshdConfigLines(std::string_view text) {
  for (const auto& line : diagnostics::sshdSettingLinesInText(text)) {
    QV_FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos && line.front() != '#');
    QV_FUZZ_CHECK(text.find(line) != std::string_view::npos);
    QV_FUZZ_CHECK(line.find_first_of(" \t=") != std::string::npos);
  }
}

// Broker tool outputs (rabbitmqctl, kafka-consumer-groups, mqadmin,
// redis-cli) and admin answers (NATS "/jsz", Pulsar topic stats, Flower):
// bounded entity lists whose summary counts them, names a probe may pass on,
// counters that never go negative where only positives are added, and a
// record that always encodes.
void queueOutputs(std::string_view text, char mode) {
  queues::QueueHealth h;
  h.id = h.provider = h.name = "fuzz";
  std::string count;
  switch (mode) {
    case 'b':
      queues::readRabbitQueues(text, h);
      count = " queues";
      break;
    case 'k':
      queues::readKafkaGroups(text, h);
      count = " consumer groups";
      for (const auto& e : h.entities) {
        QV_FUZZ_CHECK(!e.name.empty() && e.name.find_first_of(" \t\n") == std::string::npos);
        QV_FUZZ_CHECK(e.lag && *e.lag >= 0);
      }
      break;
    case 'm':
      queues::readRocketProgress(text, h);
      count = " consumer rows";
      for (const auto& e : h.entities) QV_FUZZ_CHECK(queues::safeQueueName(e.name) && *e.lag >= 0);
      break;
    case 'x': {
      auto e = queues::redisStreamEntity("orders", {std::string(text), "", true});
      QV_FUZZ_CHECK(e.detail.size() <= queues::kQueueErrorBytes);
      if (e.level == "critical") {
        QV_FUZZ_CHECK(!e.inFlight && !e.consumers && !e.detail.empty());
      } else {
        QV_FUZZ_CHECK(e.inFlight && e.consumers && e.detail.ends_with(" groups"));
      }
      h.entities.push_back(std::move(e));
      break;
    }
    default: {
      auto json = parseJson(text);
      if (!json) return;
      (void)queues::jsonInt64(*json);
      if (mode == 'z') {
        queues::readNatsJsz(*json, h);
        QV_FUZZ_CHECK(!h.entities.empty());
      } else if (mode == 'p') {
        auto e = queues::pulsarTopicEntity("persistent://t/n/x", "x", "t/n", *json);
        QV_FUZZ_CHECK(e.has_value() == json->is_object());
        if (e) h.entities.push_back(std::move(*e));
      } else {
        queues::readFlowerWorkers(*json, h);
        count = " workers";
      }
    }
  }
  QV_FUZZ_CHECK(h.entities.size() <= queues::kMaxQueueEntities);
  QV_FUZZ_CHECK(h.level == "healthy" || (h.summary == "Check failed" && h.entities.empty()));
  if (!count.empty() && h.level == "healthy") {
    QV_FUZZ_CHECK(h.summary == std::to_string(h.entities.size()) + count);
  }
  QV_FUZZ_CHECK(!encodeJson(queues::queueHealthJson(h)).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  char mode = input.front();
  input.remove_prefix(1);
  switch (mode) {
    case 's':
      smartctlScan(input);
      break;
    case 'r':
      smartctlReport(input);
      break;
    case 'u':
      systemdListings(input);
      break;
    case 'n':
      gpuTools(input, true);
      break;
    case 'a':
      gpuTools(input, false);
      break;
    case 'j':
      journal(input, false);
      break;
    case 'J':
      journal(input, true);
      break;
    case 'c':
      crashJournal(input);
      break;
    case 'f':
      firewallOutputs(input);
      break;
    case 'h':
      sshdConfigLines(input);
      break;
    case 'b':  // rabbitmqctl
    case 'k':  // kafka-consumer-groups
    case 'm':  // mqadmin
    case 'x':  // redis-cli XINFO GROUPS
    case 'z':  // NATS /jsz
    case 'p':  // Pulsar topic stats
    case 'w':  // Flower workers
      queueOutputs(input, mode);
      break;
    default:
      break;
  }
  return 0;
}
