#include "ctl/pinned_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/http_client.h"
#include "core/text.h"

namespace qv::ctl {
namespace {

struct Sink {
  std::string data;
  bool overflow = false;
};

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

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<CURL, CurlFree>> baseHandle(const std::string& url, LeafPin& state,
                                                   std::chrono::seconds timeout) {
  initOnce();
  if (!startsWith(url, "https://")) return fail("agent address must start with https://");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("cannot initialise the HTTP client");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  pinLeafCertificate(c, state);  // the agent's certificate is self-signed: the pin is the trust
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  return curl;
}

Error transferError(CURLcode code, const LeafPin& state, const char* detail) {
  if (!state.pin.empty() && !state.seen.empty() && state.seen != state.pin) {
    return Error("agent certificate does not match the pinned fingerprint (pinned " + state.pin +
                 ", presented " + state.seen + ")");
  }
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error("cannot reach the agent: " + text);
}

}  // namespace

Result<HttpAnswer> callPinned(const HttpCall& call) {
  if (call.pin.size() != 64 || !isLowerHex(call.pin)) {
    return fail("no valid pinned fingerprint; run \"qvwarden-ctl pin\" first");
  }
  LeafPin state;
  state.pin = call.pin;
  auto curl = baseHandle(call.baseURL + call.target, state, call.timeout);
  if (!curl) return std::unexpected(curl.error());
  CURL* c = curl->get();

  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) {
    if (curl_slist* head = curl_slist_append(list, h.c_str())) list = head;
  };
  add("Expect:");
  if (!call.body.empty()) add("Content-Type: application/json");
  for (const auto& h : call.headers) add(h);
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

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
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = curl_easy_perform(c);
  if (sink.overflow) return fail("agent answer exceeds the size limit");
  if (code != CURLE_OK) return std::unexpected(transferError(code, state, detail));
  if (!state.matched) return fail("agent certificate was not checked against the pin");
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.data);
  return answer;
}

Result<std::string> fetchFingerprint(const std::string& baseURL, std::chrono::seconds timeout) {
  LeafPin state;
  auto curl = baseHandle(baseURL + "/", state, timeout);
  if (!curl) return std::unexpected(curl.error());
  curl_easy_setopt(curl->get(), CURLOPT_CONNECT_ONLY, 1L);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl->get(), CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(curl->get());
  if (code != CURLE_OK) return std::unexpected(transferError(code, state, detail));
  if (state.seen.empty()) return fail("agent presented no certificate");
  return state.seen;
}

}  // namespace qv::ctl
