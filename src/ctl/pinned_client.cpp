/*
 * Sends HTTPS requests to the agent through libcurl and accepts the server only through a
 * fingerprint pin. configure applies the shared limits: https only, no redirects, no proxies, TLS
 * 1.2 or newer, and time limits. It also installs pinLeafCertificate with a LeafPin state that
 * records the presented fingerprint in `seen` and a match in `matched`. perform builds headers and
 * method, collects the body into a capped Sink, and rejects a newly opened connection that was not
 * matched. callPinned uses a fresh handle per call, PinnedSession keeps one handle under a mutex
 * so its connection is reused, and fetchFingerprint only connects to read `seen`.
 */
#include "ctl/pinned_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/http_client.h"
#include "core/text.h"

namespace qv::ctl {
namespace {

// Body buffer handed to collect through CURLOPT_WRITEDATA; `overflow` tells perform that the cap,
// not the network, ended the transfer.
struct Sink {
  std::string data;
  bool overflow = false;
};

// Returning 0 instead of `bytes` makes curl abort with a write error. For example, with 10 bytes
// left under kMaxAnswerBytes, a 16-byte chunk sets `overflow`, and none of it is appended.
size_t collect(char* ptr, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t bytes = size * n;
  if (sink->data.size() + bytes > kMaxAnswerBytes) {
    sink->overflow = true;
    return 0;
  }
  sink->data.append(ptr, bytes);
  return bytes;
}

// Deleters so every early return frees the handle or header list.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init must run before the first curl_easy_init; call_once runs it once per process
// for both baseHandle and PinnedSession::call.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The https check comes before any option is set. The empty proxy and NOPROXY "*" keep proxy
// environment variables from applying, and PATH_AS_IS sends the target unnormalised. The connect
// phase is capped at 10 s: a 90000 ms limit gives connect 10000 and total 90000, while 3000 gives
// both 3000.
Status configure(CURL* c, const std::string& url, LeafPin& state, std::chrono::milliseconds timeout) {
  if (!startsWith(url, "https://")) {
    return fail(ErrorKind::kInvalid, "agent address must start with https://");
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The agent's certificate is self-signed: the pin is the trust.
  if (Status st = pinLeafCertificate(c, state); !st) return st;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(10000, static_cast<long>(timeout.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  return ok();
}

Result<std::unique_ptr<CURL, CurlFree>> baseHandle(const std::string& url, LeafPin& state,
                                                   std::chrono::milliseconds timeout) {
  initOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail(ErrorKind::kInternal, "cannot initialise the HTTP client");
  if (auto st = configure(curl.get(), url, state, timeout); !st) return std::unexpected(st.error());
  return curl;
}

// A mismatch needs both a pin and a seen fingerprint that differ; it then wins over any curl code
// as kRefused. Otherwise curl's error buffer text is used, or the generic text when the buffer is
// empty. fetchFingerprint's state has no pin, so it never takes the mismatch branch.
Error transferError(CURLcode code, const LeafPin& state, const char* detail) {
  if (!state.pin.empty() && !state.seen.empty() && state.seen != state.pin) {
    return Error(ErrorKind::kRefused,
                 "agent certificate does not match the pinned fingerprint (pinned " + state.pin +
                     ", presented " + state.seen + ")");
  }
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimedOut : ErrorKind::kUnavailable;
  return Error(kind, "cannot reach the agent: " + text);
}

// A positive timeoutMs wins; with timeoutMs 0 and timeout 90 s the limit is 90000 ms.
std::chrono::milliseconds limitOf(const HttpCall& call) {
  if (call.timeoutMs.count() > 0) return call.timeoutMs;
  return std::chrono::duration_cast<std::chrono::milliseconds>(call.timeout);
}

// Exactly 64 lower-case hex characters, the length of a SHA-256 hex digest; upper case fails.
Status checkPin(const std::string& pin) {
  if (pin.size() != 64 || !isLowerHex(pin)) {
    return fail(ErrorKind::kInvalid, "no valid pinned fingerprint; run \"qvwarden-ctl pin\" first");
  }
  return ok();
}

// One request on a configured handle. `connects` gets how many connections
// (each with its handshake and pin check) the transfer opened.
Result<HttpAnswer> perform(CURL* c, const HttpCall& call, LeafPin& state, long& connects) {
  // "Expect:" stops curl waiting for 100-continue before sending a body. A failed append keeps the
  // list built so far.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) {
    if (curl_slist* head = curl_slist_append(list, h.c_str())) list = head;
  };
  add("Expect:");
  if (!call.body.empty()) add("Content-Type: application/json");
  for (const auto& h : call.headers) add(h);
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // A body is given with an explicit size so zero bytes pass. POST or PUT with no body still sends
  // an empty one. CUSTOMREQUEST carries any other verb, or GET with a body.
  if (call.method == "GET" && call.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  Sink sink;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The handle points at this stack buffer and at the header list. Both are cleared after the
  // transfer so the handle keeps no dangling pointer when this frame and `headers` end.
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  // Cleared so a session's previous call cannot satisfy this call's pin check.
  state.seen.clear();
  state.matched = false;
  CURLcode code = curl_easy_perform(c);
  // NUM_CONNECTS is 0 when an open connection was reused.
  connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Checked before `code`, because collect's abort also surfaces as a curl error.
  if (sink.overflow) return fail(ErrorKind::kTooLarge, "agent answer exceeds the size limit");
  if (code != CURLE_OK) return std::unexpected(transferError(code, state, detail));
  // A reused connection was checked when it was opened; a new one must have been now.
  if (connects > 0 && !state.matched) {
    return fail(ErrorKind::kRefused, "agent certificate was not checked against the pin");
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.data);
  return answer;
}

}  // namespace

Result<HttpAnswer> callPinned(const HttpCall& call) {
  if (auto st = checkPin(call.pin); !st) return std::unexpected(st.error());
  LeafPin state;
  state.pin = call.pin;
  auto curl = baseHandle(call.baseURL + call.target, state, limitOf(call));
  if (!curl) return std::unexpected(curl.error());
  long connects = 0;
  return perform(curl->get(), call, state, connects);
}

// `mu` guards `curl` and `state` for the whole transfer; `handshakes` is atomic so handshakes()
// reads it without the lock.
struct PinnedSession::Impl {
  std::string baseURL;
  LeafPin state;
  std::mutex mu;
  std::unique_ptr<CURL, CurlFree> curl;
  std::atomic<uint64_t> handshakes{0};
};

PinnedSession::PinnedSession(std::string baseURL, std::string pin) : impl_(std::make_unique<Impl>()) {
  impl_->baseURL = std::move(baseURL);
  impl_->state.pin = std::move(pin);
}

PinnedSession::~PinnedSession() = default;

uint64_t PinnedSession::handshakes() const { return impl_->handshakes.load(); }

// The handle is made lazily and discarded after any failed call, so the next call opens a new
// connection that is checked again. `connects` adds 1 for a new connection and 0 for a reused one.
Result<HttpAnswer> PinnedSession::call(const HttpCall& call) {
  std::lock_guard lock(impl_->mu);
  if (auto st = checkPin(impl_->state.pin); !st) return std::unexpected(st.error());
  initOnce();
  if (!impl_->curl) {
    impl_->curl.reset(curl_easy_init());
    if (!impl_->curl) return fail(ErrorKind::kInternal, "cannot initialise the HTTP client");
  }
  CURL* c = impl_->curl.get();
  // Clears every option of the last call but keeps its open connection.
  curl_easy_reset(c);
  if (auto st = configure(c, impl_->baseURL + call.target, impl_->state, limitOf(call)); !st) {
    return std::unexpected(st.error());
  }
  // Set after curl_easy_reset, which would otherwise clear it; asks for TCP keepalive probes on
  // the connection kept between calls.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  long connects = 0;
  auto answer = perform(c, call, impl_->state, connects);
  impl_->handshakes += static_cast<uint64_t>(connects);
  if (!answer) impl_->curl.reset();  // nothing half-read is ever reused
  return answer;
}

// CONNECT_ONLY stops after the connection and TLS handshake, so no request is sent. An empty
// `seen` means the check recorded no certificate.
Result<std::string> fetchFingerprint(const std::string& baseURL, std::chrono::seconds timeout) {
  LeafPin state;
  auto curl = baseHandle(baseURL + "/", state, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!curl) return std::unexpected(curl.error());
  curl_easy_setopt(curl->get(), CURLOPT_CONNECT_ONLY, 1L);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl->get(), CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(curl->get());
  if (code != CURLE_OK) return std::unexpected(transferError(code, state, detail));
  if (state.seen.empty()) return fail(ErrorKind::kUnavailable, "agent presented no certificate");
  return state.seen;
}

}  // namespace qv::ctl
