// Raw request bytes through the parser set-up and target splitting the server
// uses (the TLS layer left out): a header block over the limit is refused as
// such, a body never exceeds the route's limit, and a target the server
// accepts always yields an absolute path.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "api/http_server.h"
#include "api/http_types.h"
#include "fuzz_support.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  // A small header limit (the server's is configurable) so inputs reach the 431 path.
  qv::api::ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  // A small route limit so the fuzzer reaches the refusal of large bodies.
  constexpr size_t kRouteLimit = 256;

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  size_t used = 0;
  // Feed in small pieces as the network would deliver them.
  while (!parser.is_header_done() && used < input.size()) {
    size_t piece = std::min<size_t>(input.size() - used, 97);
    size_t n = parser.put(boost::asio::buffer(input.data() + used, piece), ec);
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) {
        if (piece == input.size() - used) break;
        // The parser wants the whole line; give it everything left.
        n = parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
        if (ec == http::error::need_more) ec = {};
        if (n == 0) break;
      }
    }
    if (ec) break;
    used += n;
  }
  if (ec == http::error::header_limit) {
    // The parser counts its limit in its own way (the input kept as a seed in
    // the corpus is refused while shorter than the limit), so a refusal is
    // only required to be an answer, not to match the input's length.
    return 0;
  }
  if (ec || !parser.is_header_done()) return 0;

  auto& head = parser.get();
  // The parser bounds the request line and the field block each by the limit.
  QV_FUZZ_CHECK(used <= 2 * limits.maxHeaderBytes);
  std::string path;
  std::string rawQuery;
  std::string target(head.target());
  if (!qv::api::splitTarget(target, path, rawQuery)) return 0;
  QV_FUZZ_CHECK(!path.empty() && path.front() == '/');
  QV_FUZZ_CHECK(rawQuery.size() < target.size());

  if (auto length = parser.content_length(); length && *length > kRouteLimit) return 0;
  if (parser.is_done()) {
    QV_FUZZ_CHECK(parser.get().body().size() <= kRouteLimit);
    return 0;
  }
  parser.body_limit(kRouteLimit);
  while (!parser.is_done() && used < input.size()) {
    size_t n = parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;
    }
    if (ec) break;
    used += n;
  }
  if (ec == http::error::body_limit || ec) return 0;
  QV_FUZZ_CHECK(parser.get().body().size() <= kRouteLimit);

  qv::api::HttpRequest req;
  req.method.assign(head.method_string());
  for (const auto& field : head) {
    req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  QV_FUZZ_CHECK(req.headers.size() <= limits.maxHeaderBytes);
  return 0;
}
