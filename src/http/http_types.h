// The request and response values every route handler and wrapper works on,
// independent of the HTTP library underneath. The server fills a request
// (raw target as sent, every header occurrence, the bounded body), runs the
// route's pipeline on a worker thread, and writes the response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::api {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The authenticated caller attached by the authentication wrapper.
struct RequestAuth {
  bool isSigned = false;
  bool readOnly = false;
  std::string role;   // "controller", "observer", "updater" or empty
  std::string keyID;  // empty for the bearer caller
};

struct HttpRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the raw request target as sent: escaped path, then "?" and raw query
  std::string path;    // the target's path, percent-decoded; routes match it exactly
  std::string rawQuery;
  std::vector<HttpHeader> headers;  // every occurrence, in the order received
  std::string body;
  // Set when the body was longer than the route's limit (or could not be read);
  // `body` is then empty and the connection is closed after the answer.
  bool bodyTooLarge = false;
  std::string remoteAddress;  // source IP address text, without brackets or port
  uint16_t remotePort = 0;
  uint64_t connectionID = 0;
  // The caller record; empty until the authentication wrapper sets it.
  std::optional<RequestAuth> auth;

  // Values of every occurrence of a header (name compared without regard to case).
  std::vector<std::string_view> headerValues(std::string_view name) const;
  // The first value of a header, if present.
  std::optional<std::string_view> header(std::string_view name) const;
  // First value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void setHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<void(HttpRequest&, HttpResponse&)>;
// A wrapper runs around the next step and may answer instead of calling it.
using Middleware = std::function<void(HttpRequest&, HttpResponse&, const Handler& next)>;

// A check of a request whose header has been read and whose body has not:
// true to go on, or false with the refusal in the response. It runs on a
// network thread before the body is read, so that a request it refuses costs
// no body in memory: it must be quick and never block.
using HeadCheck = std::function<bool(HttpRequest&, HttpResponse&)>;

// Body limit of routes that set none.
inline constexpr size_t kDefaultBodyLimit = 1'048'576;

struct Route {
  std::string path;
  Handler handler;
  Middleware auth;  // the route's authentication wrapper; empty for public routes
  size_t bodyLimit = kDefaultBodyLimit;
  // What the authentication wrapper can refuse from the header alone (empty:
  // nothing); the wrapper itself still runs, body and all, once it passes.
  HeadCheck headCheck = {};
};

// Decodes %XX escapes ("+" as a space too when asked, as in a query);
// nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

enum class ConnectionState { kNew, kActive, kIdle, kClosed };

struct ConnectionInfo {
  uint64_t id = 0;
  std::string remoteAddress;
  uint16_t remotePort = 0;
};

// Called on every connection state change. For kNew, returning false closes the
// connection before the TLS handshake (and no kClosed follows for it); every
// admitted connection gets exactly one kClosed however it ends.
using ConnectionHook = std::function<bool(const ConnectionInfo&, ConnectionState)>;

}  // namespace qv::api
