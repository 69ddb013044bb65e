// The notification policy against hostile "/notifiers" bodies, a hostile
// "autoalert.json" and hostile targets: an accepted target normalises to
// itself, stays within its limits and never sends plain http off the local
// network; answers are one of the route's statuses; what a 200 answer shows
// is what a reload of the stored file finds.
#include <boost/url/parse.hpp>
#include <filesystem>
#include <string>

#include "core/audit_sink.h"
#include "core/log.h"
#include "core/private_host.h"
#include "core/state_files.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "json/json.h"
#include "monitor/notifier_policy.h"
#include "monitor/notifier_routes.h"

namespace {

using namespace qv;
using namespace qv::monitor;

const std::string& scratch() {
  static const std::string dir = qv::fuzz::scratchDirectory("notifiers");
  return dir;
}

bool hasControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return true;
  }
  return false;
}

void checkAccepted(const Notifier& n) {
  QV_FUZZ_CHECK(n.kind == "ntfy" || n.kind == "webhook");
  QV_FUZZ_CHECK(!n.url.empty() && n.url.size() <= kMaxNotifierURL);
  QV_FUZZ_CHECK(n.priority.size() <= kMaxNotifierPriority && !hasControl(n.priority));
  auto url = boost::urls::parse_uri(n.url);
  QV_FUZZ_CHECK(url.has_value());
  QV_FUZZ_CHECK(!url->has_userinfo() && !url->has_fragment() && !url->encoded_host().empty());
  const std::string scheme = toLowerAscii(url->scheme());
  QV_FUZZ_CHECK(scheme == "https" || scheme == "http");
  if (scheme == "http") QV_FUZZ_CHECK(privateNotifierHost(url->encoded_host()));
  // Normalising is idempotent.
  auto again = normalizedNotifier(n);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->kind == n.kind && again->url == n.url && again->priority == n.priority);
}

void checkPolicy(const AutoAlert& policy) {
  if (!policy.notifiers) return;
  QV_FUZZ_CHECK(policy.notifiers->size() <= kMaxStoredNotifiers);
  for (const Notifier& n : *policy.notifiers) checkAccepted(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::fuzz::DiscardingLogSink quietLog;
  static LogSink* previous = setLogSink(&quietLog);
  (void)previous;
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  const char mode = input.front();
  input.remove_prefix(1);

  if (mode == 'U') {
    // One target: kind, URL and priority split at NUL.
    auto f = qv::fuzz::fields(input, 3);
    (void)privateNotifierHost(f[1]);
    auto got = normalizedNotifier({std::string(f[0]), std::string(f[1]), std::string(f[2])});
    if (got) checkAccepted(*got);
    return 0;
  }

  const std::string path = joinPath(scratch(), kAutoAlertFileName);
  PrivateStateWriter writer;
  StateHealth health;
  qv::fuzz::DiscardingAuditSink audit;
  if (mode == 'F') {
    qv::fuzz::writeOwnerOnly(path, input);
    NotifierPolicy policy(scratch(), writer, health, audit);
    policy.load();
    const AutoAlert loaded = policy.get();
    checkPolicy(loaded);
    // A file that did not load leaves the empty policy.
    if (!health.snapshot().healthy) {
      QV_FUZZ_CHECK(!loaded.autonomous && !loaded.notifiers);
    }
    return 0;
  }

  std::filesystem::remove(path);
  NotifierPolicy policy(scratch(), writer, health, audit);
  policy.load();
  api::HttpRequest req;
  req.method = mode == 'G' ? "GET" : "POST";
  req.target = req.path = "/notifiers";
  req.body.assign(input);
  api::HttpResponse res;
  answerNotifiers(policy, req, res);
  QV_FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 500);
  checkPolicy(policy.get());
  if (res.status != 200) {
    QV_FUZZ_CHECK(!std::filesystem::exists(path));
    return 0;
  }
  const std::string shown = encodeJson(autoAlertJson(policy.get())) + "\n";
  QV_FUZZ_CHECK(res.body == shown);
  NotifierPolicy reloaded(scratch(), writer, health, audit);
  reloaded.load();
  QV_FUZZ_CHECK(encodeJson(autoAlertJson(reloaded.get())) + "\n" == shown);
  return 0;
}
