// The approved-key store against a hostile "keys.json" and hostile signing
// headers: a store that loads must save and load back the same keys, and a
// signed request is either unsigned, refused with a known reason, or (never,
// without the private key) valid.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/key_store.h"
#include "core/time_text.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace {

using namespace qv;
using namespace qv::api;

class FixedClock final : public Clock {
 public:
  WallTime now() override { return WallTime{std::chrono::seconds{1765800000}}; }
  MonoTime monotonic() override { return MonoTime{}; }
  bool sleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

const std::string& scratchDir() {
  static const std::string dir = qv::fuzz::scratchDirectory("keys");
  return dir;
}

bool sameKeys(const std::vector<ApprovedKey>& a, const std::vector<ApprovedKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].toJson() != b[i].toJson()) return false;
  }
  return true;
}

void fuzzStoreFile(std::string_view content) {
  FixedClock clock;
  qv::fuzz::DiscardingAuditSink audit;
  std::string path = scratchDir() + "/keys.json";
  qv::fuzz::writeOwnerOnly(path, content);
  KeyStore store(path, clock, audit);
  if (!store.load()) {
    QV_FUZZ_CHECK(store.loadError().has_value());
    QV_FUZZ_CHECK(store.count() == 0);
    return;
  }
  auto first = store.list();
  QV_FUZZ_CHECK(!first.empty() && first.size() <= kMaxApprovedKeys);
  Json array = Json::array();
  for (const auto& key : first) array.push_back(key.toJson());
  qv::fuzz::writeOwnerOnly(path, encodeJson(array));
  KeyStore again(path, clock, audit);
  QV_FUZZ_CHECK(again.load().has_value());
  QV_FUZZ_CHECK(sameKeys(first, again.list()));
}

// One store holding a real controller key, so hostile headers that name it
// reach the time window and the signature check.
struct SigningFixture {
  FixedClock clock;
  qv::fuzz::DiscardingAuditSink audit;
  std::string keyID;
  std::unique_ptr<KeyStore> store;
  SigningFixture() {
    std::string path = scratchDir() + "/signing-keys.json";
    std::filesystem::remove(path);
    store = std::make_unique<KeyStore>(path, clock, audit);
    keyID = qv::fuzz::enrolFixedController(*store);
  }
};

void fuzzSigned(std::string_view input) {
  static SigningFixture fixture;
  auto f = qv::fuzz::fields(input, 7);
  // "K" stands for the approved key's id and "T" for the current time.
  std::string nowText = std::to_string(unixSeconds(fixture.clock.now()));
  SigningHeaderValues h{f[3] == "K" ? std::string_view(fixture.keyID) : f[3],
                        f[4] == "T" ? std::string_view(nowText) : f[4], f[5], f[6]};
  SignedCheck check = fixture.store->verifySigned(f[0], f[1], f[2], h, fixture.clock.now());
  switch (check.outcome) {
    case SignedCheck::Outcome::kUnsigned:
      QV_FUZZ_CHECK(h.key.empty() && h.timestamp.empty() && h.nonce.empty() && h.sign.empty());
      break;
    case SignedCheck::Outcome::kInvalid:
      QV_FUZZ_CHECK(qv::fuzz::kSigningRefusals.contains(check.reason));
      break;
    case SignedCheck::Outcome::kValid:
      qv::fuzz::propertyFailed("a request signed without the private key verified", __FILE__,
                               __LINE__);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  char mode = input.front();
  input.remove_prefix(1);
  if (mode == 'F') {
    fuzzStoreFile(input);
  } else {
    fuzzSigned(input);
  }
  return 0;
}
