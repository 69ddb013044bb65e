// A download URL and the peer that asked for it, split at the first NUL: an
// accepted source is https, on the "/agent/binary" route, without user part
// or fragment, and its host equals the peer's; every refusal is one of the
// source check's three texts.
#include "fuzz_support.h"
#include "update/update_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  size_t nul = input.find('\0');
  std::string_view url = input.substr(0, nul);
  std::string_view peer = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  auto got = qv::update::validateUpdateSource(url, peer, "");
  if (!got) {
    const std::string& text = got.error().message;
    QV_FUZZ_CHECK(
        text == "update URL must be an absolute HTTPS URL" ||
        text ==
            "update URL must use the app's /agent/binary route without credentials or a fragment" ||
        text == "update download host must match the authenticated controller");
    return 0;
  }
  QV_FUZZ_CHECK(got->scheme() == "https");
  QV_FUZZ_CHECK(got->encoded_path() == "/agent/binary");
  QV_FUZZ_CHECK(!got->has_userinfo() && !got->has_fragment());
  QV_FUZZ_CHECK(qv::update::updateHostsEqual(got->host_type() == boost::urls::host_type::ipv6
                                                 ? got->host_ipv6_address().to_string()
                                                 : std::string(got->encoded_host()),
                                             qv::update::remoteHost(peer)));
  return 0;
}
