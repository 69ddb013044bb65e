// libcurl behind HttpClient. curl adds headers of its own to a request
// (Accept, and Content-Type and Expect on a POST); each is switched off
// unless the caller set it, so a target sees exactly the caller's headers.
#include "core/http_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <span>

#include "core/curl_library.h"
#include "core/text.h"

namespace qv {
namespace {

int pinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string leafFingerprint(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md.data(), &len) != 1) return {};
  return hexLower(std::span<const unsigned char>(md.data(), len));
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The pin on the leaf is the whole trust decision, so the chain above it is
// accepted whatever it is.
int verifyLeafPin(int /*preverified*/, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state =
      ssl ? static_cast<LeafPin*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex())) : nullptr;
  if (state == nullptr) return 0;
  if (X509_STORE_CTX_get_error_depth(store) > 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  state->seen = leafFingerprint(X509_STORE_CTX_get_current_cert(store));
  if (state->seen.empty()) return 0;
  if (state->pin.empty() || sameText(state->seen, state->pin)) {
    state->matched = !state->pin.empty();
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

CURLcode installPinCheck(CURL*, void* sslctx, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, pinIndex(), userdata);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyLeafPin);
  return CURLE_OK;
}

struct CurlFree {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easyCleanup(c); }
};
struct SlistFree {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slistFreeAll(l); }
};

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool hasHeader(const OutboundRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (equalFoldAscii(n, name)) return true;
  }
  return false;
}

struct Collected {
  size_t limit = 0;
  bool headersOnly = false;
  std::string body;
  bool cut = false;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t headerBytes = 0;
  int status = 0;             // of the latest status line
  bool closedUnread = false;  // stopped on purpose once the headers were in
  BodySink* sink = nullptr;   // streamed: the body goes here, not into `body`
  std::optional<Error> sinkError;
  // Of the latest answer, whatever the header cap kept: a chunked body has
  // no declared length (it is known only at its end).
  std::optional<uint64_t> contentLength;
  bool chunked = false;
};

std::optional<uint64_t> declaredLength(const Collected& c) {
  if (c.chunked) return std::nullopt;
  return c.contentLength;
}

// "HTTP/1.1 204 No Content" -> 204; 0 when the line carries no status.
int statusOfLine(std::string_view line) {
  std::string_view rest = cut(line, " ").after;
  if (rest.size() < 3) return 0;
  auto code = parseInt64(rest.substr(0, 3));
  return code ? static_cast<int>(*code) : 0;
}

// Stops the transfer at the cap: what was kept is the answer.
size_t collectBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* c = static_cast<Collected*>(userdata);
  size_t bytes = size * n;
  if (c->headersOnly) {
    c->closedUnread = true;
    return 0;
  }
  if (c->sink != nullptr) {
    if (Status st = c->sink->write(std::string_view(ptr, bytes)); !st) {
      c->sinkError = st.error();
      return 0;
    }
    return bytes;
  }
  size_t room = c->limit - c->body.size();
  if (bytes > room) {
    c->body.append(ptr, room);
    c->cut = true;
    return 0;
  }
  c->body.append(ptr, bytes);
  return bytes;
}

size_t collectHeader(char* ptr, size_t size, size_t n, void* userdata) {
  auto* c = static_cast<Collected*>(userdata);
  size_t bytes = size * n;
  std::string_view line(ptr, bytes);
  if (startsWith(line, "HTTP/")) {  // a new answer (after a 1xx) starts afresh
    c->headers.clear();
    c->headerBytes = 0;
    c->status = statusOfLine(line);
    c->contentLength.reset();
    c->chunked = false;
    return bytes;
  }
  // The blank line ending a final answer's headers: nothing after it is read,
  // not even body bytes that are already waiting.
  if (c->headersOnly && c->status >= 200 && trimSpace(line).empty()) {
    c->closedUnread = true;
    return 0;
  }
  // A streamed body is judged by its status and declared length before any
  // of it is taken.
  if (c->sink != nullptr && c->status >= 200 && trimSpace(line).empty()) {
    if (Status st = c->sink->begin(c->status, declaredLength(*c)); !st) {
      c->sinkError = st.error();
      return 0;
    }
    return bytes;
  }
  auto [name, value, found] = cut(line, ":");
  if (found && equalFoldAscii(trimSpace(name), "Transfer-Encoding")) c->chunked = true;
  if (found && equalFoldAscii(trimSpace(name), "Content-Length")) {
    auto parsed = parseInt64(trimSpace(value));
    if (parsed && *parsed >= 0) c->contentLength = static_cast<uint64_t>(*parsed);
  }
  if (!found || c->headerBytes + bytes > c->limit) return bytes;
  c->headerBytes += bytes;
  c->headers.emplace_back(std::string(trimSpace(name)), std::string(trimSpace(value)));
  return bytes;
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalid;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorKind::kRefused;
    default:
      return ErrorKind::kUnavailable;
  }
}

}  // namespace

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Status pinLeafCertificate(void* curlEasyHandle, LeafPin& state) {
  auto lib = curlLibrary();
  if (!lib) return std::unexpected<Error>(lib.error());
  CURL* c = curlEasyHandle;
  (*lib)->easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  (*lib)->easySetopt(c, CURLOPT_SSL_VERIFYHOST, 0L);  // the pin replaces the host-name check
  (*lib)->easySetopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  (*lib)->easySetopt(c, CURLOPT_SSL_CTX_FUNCTION, installPinCheck);
  (*lib)->easySetopt(c, CURLOPT_SSL_CTX_DATA, &state);
  return {};
}

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {}

Result<OutboundAnswer> HttpClient::receive(const OutboundRequest& request, BodySink& sink) {
  auto answer = send(request);
  if (!answer) return answer;
  if (Status st = sink.begin(answer->status, answer->body.size()); !st) {
    return std::unexpected<Error>(st.error());
  }
  if (!answer->body.empty()) {
    if (Status st = sink.write(answer->body); !st) return std::unexpected<Error>(st.error());
  }
  answer->body.clear();
  return answer;
}

Result<OutboundAnswer> CurlHttpClient::send(const OutboundRequest& request) {
  return perform(request, nullptr);
}

Result<OutboundAnswer> CurlHttpClient::receive(const OutboundRequest& request, BodySink& sink) {
  return perform(request, &sink);
}

Result<OutboundAnswer> CurlHttpClient::perform(const OutboundRequest& request, BodySink* sink) {
  if (!isToken(request.method)) return fail(ErrorKind::kInvalid, "invalid request method");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(ErrorKind::kInvalid, "invalid request header name");
    if (!validHeaderValue(value)) {
      return fail(ErrorKind::kInvalid, "invalid request header value for " + name);
    }
  }
  auto loaded = curlLibrary();
  if (!loaded) return std::unexpected<Error>(loaded.error());
  const CurlLibrary& lib = **loaded;
  std::unique_ptr<CURL, CurlFree> handle(lib.easyInit(), CurlFree{&lib});
  if (!handle) return fail(ErrorKind::kInternal, "cannot initialise the HTTP client");
  CURL* c = handle.get();
  lib.easySetopt(c, CURLOPT_URL, request.url.c_str());
  lib.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without these libcurl obeys http_proxy, https_proxy and ALL_PROXY.
  lib.easySetopt(c, CURLOPT_PROXY, "");
  lib.easySetopt(c, CURLOPT_NOPROXY, "*");
  lib.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easySetopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.easySetopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // The connection ends with the request: nothing is left open for a later one.
  lib.easySetopt(c, CURLOPT_FORBID_REUSE, 1L);
  lib.easySetopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // The limit covers name resolution only because libcurl resolves on its own
  // thread (its AsynchDNS feature; the core tests require it): a synchronous
  // resolver ignores time limits under NOSIGNAL.
  lib.easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));

  LeafPin pin;
  const bool pinned = !options_.pinnedLeafSha256.empty();
  if (pinned) {
    pin.pin = options_.pinnedLeafSha256;
    if (Status st = pinLeafCertificate(c, pin); !st) return std::unexpected<Error>(st.error());
  } else {
    lib.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  curl_slist* list = nullptr;
  bool listOk = true;
  auto add = [&](const std::string& line) {
    curl_slist* head = lib.slistAppend(list, line.c_str());
    if (head == nullptr) {
      listOk = false;
    } else {
      list = head;
    }
  };
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!hasHeader(request, own)) add(std::string(own) + ":");  // "Name:" removes curl's own
  }
  for (const auto& [name, value] : request.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list, SlistFree{&lib});
  if (!listOk) return fail(ErrorKind::kInternal, "cannot build the request headers");
  lib.easySetopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET" && request.body.empty()) {
    lib.easySetopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && request.body.empty()) {
    lib.easySetopt(c, CURLOPT_NOBODY, 1L);
  } else {
    lib.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    lib.easySetopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      lib.easySetopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  Collected collected;
  collected.limit = options_.answerLimit;
  collected.headersOnly = options_.headersOnly && sink == nullptr;
  collected.sink = sink;
  lib.easySetopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  lib.easySetopt(c, CURLOPT_WRITEDATA, &collected);
  lib.easySetopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  lib.easySetopt(c, CURLOPT_HEADERDATA, &collected);
  char detail[CURL_ERROR_SIZE] = {0};
  lib.easySetopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = lib.easyPerform(c);
  if (pinned && !pin.seen.empty() && !pin.matched) {
    return fail(ErrorKind::kRefused, options_.pinMismatchText);
  }
  if (collected.sinkError) return std::unexpected<Error>(*collected.sinkError);
  const bool stoppedOnPurpose = collected.cut || collected.closedUnread;
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && stoppedOnPurpose)) {
    if (pinned && pin.seen.empty() && code == CURLE_PEER_FAILED_VERIFICATION) {
      return fail(ErrorKind::kRefused, options_.noCertificateText);
    }
    return fail(kindOf(code), detail[0] != '\0' ? detail : lib.easyStrerror(code));
  }
  OutboundAnswer answer;
  long status = 0;
  lib.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = status != 0 ? static_cast<int>(status) : collected.status;
  answer.headers = std::move(collected.headers);
  answer.body = std::move(collected.body);
  return answer;
}

}  // namespace qv
