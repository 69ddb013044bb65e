#include "queues/loopback_json_query.h"

#include <utility>

#include "core/http_client.h"

namespace qv::queues {
namespace {

// Percent-encodes every byte except letters, digits and "-._~", in uppercase hex: "a b" becomes
// "a%20b".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string loopbackJSONQuery(int port, std::string_view path,
                              const std::map<std::string, std::string>& query, Json& target) {
  if (port < 1 || port > 65535) return "invalid local service port";
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  char separator = '?';
  // std::map yields keys in sorted order, so one query always builds the same URL.
  for (const auto& [key, value] : query) {
    url += separator;
    url += queryEscape(key) + "=" + queryEscape(value);
    separator = '&';
  }
  CurlHttpClientOptions options;
  options.timeout = kLoopbackQueryLimit;
  options.answerLimit = kLoopbackBodyLimit;  // the body cap sits in the client's write callback
  CurlHttpClient client(std::move(options));
  auto answer = client.send({.method = "GET", .url = url, .headers = {}, .body = {}});
  if (!answer) return answer.error().message;
  if (answer->status < 200 || answer->status > 299) return "HTTP " + std::to_string(answer->status);
  // A body at the limit counts as too large, because the client stops collecting there.
  if (answer->body.size() >= kLoopbackBodyLimit) return "response too large";
  auto decoded = parseJson(answer->body);
  if (!decoded) return decoded.error().message;
  // target changes only on success; every error path leaves it as it was.
  target = std::move(*decoded);
  return "";
}

}  // namespace qv::queues
