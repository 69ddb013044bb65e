/*
 * Checks, converts and keeps the notification policy. normalizedNotifier is the gate each target
 * passes, whether it arrives in a request, comes from the file at start-up, or comes from the
 * configuration when Notifications sends; normalizedAutoAlert applies it to every stored target.
 * decodeAutoAlert and decodeAutoAlertRequest turn JSON into a policy without judging its values,
 * and autoAlertJson writes one back. NotifierPolicy keeps the current policy behind one mutex:
 * load replaces it from the file, get hands out a copy, and set normalises, writes, installs and
 * audits.
 */
#include "monitor/notifier_policy.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <utility>

#include "core/private_host.h"
#include "core/state_files.h"
#include "core/text.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kBadKind = "notifier kind must be ntfy or webhook";
constexpr std::string_view kBadURLLength = "notifier URL is missing or too long";
constexpr std::string_view kBadURL =
    "notifier URL must be an http(s) URL without credentials or a fragment";
constexpr std::string_view kPublicHTTP =
    "unencrypted notifier URLs are limited to loopback or private-network hosts; use HTTPS for "
    "internet services";
constexpr std::string_view kBadPriority = "invalid notifier priority";
constexpr std::string_view kTooMany = "too many notifiers (maximum 16)";

constexpr std::string_view kHealthKind = "notifiers";
constexpr std::string_view kAuditOp = "notifiers_config";

// Every refusal below reports through here as kInvalid with its fixed text.
std::unexpected<Error> invalid(std::string_view message) {
  return fail(ErrorKind::kInvalid, std::string(message));
}

Result<Notifier> decodeNotifier(const Json& value) {
  Notifier notifier;
  // A null list entry becomes an empty target, which normalisation later refuses for its empty
  // kind.
  if (value.is_null()) return notifier;
  ObjectReader reader(value, DecodeMode::kLenient, "notifier");
  reader.field("kind", notifier.kind)
      .field("url", notifier.url)
      .field("priority", notifier.priority);
  // The reader's message is kept, but its error kind is replaced by kInvalid.
  if (auto st = reader.finish(); !st) return invalid(st.error().message);
  return notifier;
}

}  // namespace

Result<Notifier> normalizedNotifier(const Notifier& notifier) {
  Notifier out;
  // For example, " NtFy " becomes "ntfy", while "slack" is refused.
  out.kind = toLowerAscii(trimSpace(notifier.kind));
  if (out.kind != "ntfy" && out.kind != "webhook") return invalid(kBadKind);

  out.url = std::string(trimSpace(notifier.url));
  // Length is measured after trimming, so spaces around a 2048-byte URL do not push it over.
  if (out.url.empty() || out.url.size() > kMaxNotifierURL) return invalid(kBadURLLength);
  // A text without a scheme, such as "example.org/hook", fails here, because parse_uri wants an
  // absolute URI.
  auto parsed = boost::urls::parse_uri(out.url);
  if (!parsed) return invalid(kBadURL);
  const std::string scheme = toLowerAscii(parsed->scheme());
  // The host as written (an IPv6 literal keeps its brackets, escapes stay
  // undecoded), so the private-host test sees what the transport will use.
  const std::string_view host = parsed->encoded_host();
  // An empty host catches text with no authority, such as "https:/path".
  if ((scheme != "https" && scheme != "http") || host.empty() || parsed->has_userinfo() ||
      parsed->has_fragment()) {
    return invalid(kBadURL);
  }
  // Plain http passes only when privateNotifierHost accepts the host as written; https may name
  // any host.
  if (scheme == "http" && !privateNotifierHost(host)) return invalid(kPublicHTTP);

  out.priority = std::string(trimSpace(notifier.priority));
  // An empty priority passes and later means no Priority header is sent.
  if (out.priority.size() > kMaxNotifierPriority || !noControlBytes(out.priority)) {
    return invalid(kBadPriority);
  }
  return out;
}

Result<AutoAlert> normalizedAutoAlert(const AutoAlert& policy) {
  AutoAlert out;
  out.autonomous = policy.autonomous;
  // A policy without a list keeps none, instead of gaining an empty one.
  if (!policy.notifiers) return out;
  // The count is checked before any target, so a 17-target list is refused as too many even when
  // its first target is also bad.
  if (policy.notifiers->size() > kMaxStoredNotifiers) return invalid(kTooMany);
  out.notifiers.emplace();
  for (const Notifier& notifier : *policy.notifiers) {
    auto normalized = normalizedNotifier(notifier);
    // The first bad target refuses the whole policy; no part of it is kept.
    if (!normalized) return std::unexpected(normalized.error());
    out.notifiers->push_back(std::move(*normalized));
  }
  return out;
}

Json autoAlertJson(const AutoAlert& policy) {
  Json out = Json::object();
  out["autonomous"] = policy.autonomous;
  if (!policy.notifiers) {
    // An absent list is written as null, so reading the file back keeps it apart from an empty
    // array.
    out["notifiers"] = nullptr;
    return out;
  }
  Json list = Json::array();
  for (const Notifier& notifier : *policy.notifiers) {
    Json item = Json::object();
    item["kind"] = notifier.kind;
    item["url"] = notifier.url;
    item["priority"] = notifier.priority;
    list.push_back(std::move(item));
  }
  out["notifiers"] = std::move(list);
  return out;
}

Result<AutoAlert> decodeAutoAlert(const Json& value) {
  AutoAlert policy;
  if (value.is_null()) return policy;
  ObjectReader reader(value, DecodeMode::kLenient, "notification policy");
  Json notifiers;
  reader.field("autonomous", policy.autonomous).field("notifiers", notifiers);
  if (auto st = reader.finish(); !st) return invalid(st.error().message);
  // A null "notifiers" value leaves the list absent.
  if (notifiers.is_null()) return policy;
  if (!notifiers.is_array()) return invalid("json: field \"notifiers\" must be an array");
  policy.notifiers.emplace();
  for (const Json& item : notifiers) {
    auto notifier = decodeNotifier(item);
    // One malformed entry refuses the whole policy.
    if (!notifier) return std::unexpected(notifier.error());
    policy.notifiers->push_back(std::move(*notifier));
  }
  return policy;
}

Result<AutoAlert> decodeAutoAlertRequest(std::string_view body) {
  // A list of notifiers past the maximum is refused as soon as the scan reaches it.
  auto value = decodeFirstJsonValue(body, {.lists = {{"notifiers", kMaxStoredNotifiers}}});
  if (!value) return std::unexpected(value.error());
  // Only the shape is judged here; the URL and priority checks wait for normalisation in set.
  return decodeAutoAlert(*value);
}

NotifierPolicy::NotifierPolicy(std::string stateDir, StateWriter& writer, StateHealth& health,
                               AuditSink& audit)
    : path_(joinPath(stateDir, kAutoAlertFileName)),
      writer_(writer),
      health_(health),
      audit_(audit) {}

void NotifierPolicy::load() {
  std::lock_guard lock(mutex_);
  // Resetting first makes each early return below leave the empty policy, not one loaded earlier.
  current_ = AutoAlert{};
  auto text = readPrivateRegularFileBounded(path_, kStateFileLimit);
  if (!text) {
    // A missing file is the normal start and clears any earlier degraded state.
    if (text.error().notFound()) {
      health_.clear(kHealthKind);
    } else {
      health_.setDegraded(kHealthKind, "unreadable");
    }
    return;
  }
  // A damaged file is ignored as a whole, never applied in part.
  auto json = parseJson(*text);
  if (!json) {
    health_.setDegraded(kHealthKind, "invalid");
    return;
  }
  auto decoded = decodeAutoAlert(*json);
  if (!decoded) {
    health_.setDegraded(kHealthKind, "invalid");
    return;
  }
  auto normalized = normalizedAutoAlert(*decoded);
  if (!normalized) {
    health_.setDegraded(kHealthKind, "invalid");
    return;
  }
  current_ = std::move(*normalized);
  health_.clear(kHealthKind);
}

AutoAlert NotifierPolicy::get() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status NotifierPolicy::set(const AutoAlert& requested) {
  // Normalising and encoding happen before the lock, so only the write and the install are
  // serialised.
  auto normalized = normalizedAutoAlert(requested);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string content = encodeJson(autoAlertJson(*normalized), {.indent = 2});
  std::lock_guard lock(mutex_);
  if (auto written = writer_.write(path_, content); !written) {
    health_.setDegraded(kHealthKind, "unavailable");
    return written;
  }
  // The audit text counts an absent list as zero, for example "autonomous=true notifiers=0".
  const size_t count = normalized->notifiers ? normalized->notifiers->size() : 0;
  const std::string result = std::string("autonomous=") +
                             (normalized->autonomous ? "true" : "false") +
                             " notifiers=" + std::to_string(count);
  // Installed only after the write succeeded; a failed write returned above with the old policy
  // still in place.
  current_ = std::move(*normalized);
  health_.clear(kHealthKind);
  // The audit trail's lock is a leaf, so recording under the policy lock
  // keeps the trail in the order the changes were applied.
  audit_.append(kAuditOp, "", result, true);
  return ok();
}

}  // namespace qv::monitor
