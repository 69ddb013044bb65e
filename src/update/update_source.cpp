/*
 * Checks an update download URL before anything is fetched: it must be absolute HTTPS on exactly
 * "/agent/binary", with no user info and no fragment, and its host must match either the
 * requesting peer's host or the control URL's host. Hosts are compared as normalised text or,
 * failing that, as IP addresses, with IPv4 taken in its IPv4-mapped IPv6 form. On success the
 * scheme of the returned URL is set to https.
 */
#include "update/update_source.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/host_port.h"
#include "core/ip_text.h"
#include "core/text.h"

namespace qv::update {
namespace {

constexpr std::string_view kNotHttps = "update URL must be an absolute HTTPS URL";
constexpr std::string_view kNotBinaryRoute =
    "update URL must use the app's /agent/binary route without credentials or a fragment";
constexpr std::string_view kHostMismatch =
    "update download host must match the authenticated controller";

// The 16 bytes of an IPv6 address, IPv4 given in its mapped form.
std::optional<std::array<unsigned char, 16>> ipBytes(const std::string& host) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (parseIPv4(host, v4)) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (parseIPv6(host, v6)) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// The URL's host without brackets (an IPv6 literal as its address text),
// as written: percent escapes are not decoded, since the client connects to
// the text it is given and the comparison must be about that same text.
std::string urlHost(const boost::urls::url_view& u) {
  // The IPv6 address text without brackets, matching the unbracketed form that remoteHost returns
  // for a peer.
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.encoded_host());
}

}  // namespace

std::string remoteHost(std::string_view remoteAddr) {
  remoteAddr = trimSpace(remoteAddr);
  if (auto split = splitHostPort(remoteAddr)) return std::string(split->host);
  // A bracketed literal with no port, such as "[::1]", loses only its brackets.
  if (remoteAddr.size() >= 2 && remoteAddr.front() == '[' && remoteAddr.back() == ']') {
    return std::string(remoteAddr.substr(1, remoteAddr.size() - 2));
  }
  return std::string(remoteAddr);
}

std::string normalizeUpdateHost(std::string_view host) {
  std::string out = toLowerAscii(trimSpace(host));
  // One trailing dot goes: " Example.COM. " becomes "example.com".
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool updateHostsEqual(std::string_view a, std::string_view b) {
  std::string x = normalizeUpdateHost(a), y = normalizeUpdateHost(b);
  // Empty never matches, so a blank peer address cannot match a blank URL host.
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  auto ix = ipBytes(x), iy = ipBytes(y);
  return ix && iy && *ix == *iy;
}

Result<boost::urls::url> validateUpdateSource(std::string_view url, std::string_view remoteAddr,
                                              std::string_view controlURL) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || urlHost(*parsed).empty() ||
      !equalFoldAscii(parsed->scheme(), "https")) {
    return fail(ErrorKind::kRefused, std::string(kNotHttps));
  }
  boost::urls::url u(*parsed);
  // encoded_path must match exactly: "/agent/binary/" or a percent-escaped form is refused. A
  // query is not checked.
  if (u.has_userinfo() || u.has_fragment() || u.encoded_path() != "/agent/binary") {
    return fail(ErrorKind::kRefused, std::string(kNotBinaryRoute));
  }
  const std::string host = urlHost(u);
  bool matched = updateHostsEqual(host, remoteHost(remoteAddr));
  // The control URL is used only when the peer's host does not match; one that fails to parse or
  // has no authority leaves matched false.
  if (!matched && !trimSpace(controlURL).empty()) {
    auto control = boost::urls::parse_uri(trimSpace(controlURL));
    if (control && control->has_authority()) matched = updateHostsEqual(host, urlHost(*control));
  }
  if (!matched) return fail(ErrorKind::kRefused, std::string(kHostMismatch));
  u.set_scheme_id(boost::urls::scheme::https);  // the scheme as the client expects it
  return u;
}

}  // namespace qv::update
