// The capability policy against a hostile "caps.json" and hostile /caps
// bodies: no flag ever rises above the ceiling, a stored policy reloads equal,
// and every answer is one of the route's statuses with a bounded body.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "actions/action_routes.h"
#include "actions/caps_policy.h"
#include "fuzz_support.h"

namespace {

using namespace qv;

bool atMost(const Caps& a, const Caps& b) {
  return (!a.allowActions || b.allowActions) && (!a.allowReboot || b.allowReboot) &&
         (!a.allowUpdate || b.allowUpdate);
}
bool same(const Caps& a, const Caps& b) {
  return a.allowActions == b.allowActions && a.allowReboot == b.allowReboot &&
         a.allowUpdate == b.allowUpdate;
}

const std::string& stateDir() {
  static const std::string dir = qv::fuzz::scratchDirectory("caps");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  // First byte: the ceiling's three flags and whether the rest is the file or a body.
  const unsigned char mode = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  Caps ceiling{(mode & 1) != 0, (mode & 2) != 0, (mode & 4) != 0};
  const std::string path = stateDir() + "/" + std::string(kCapsFileName);
  qv::fuzz::DiscardingAuditSink quiet;

  if ((mode & 8) != 0) {
    qv::fuzz::writeOwnerOnly(path, input);
    CapsPolicy policy(quiet);
    policy.load(stateDir(), ceiling);
    QV_FUZZ_CHECK(atMost(policy.get(), ceiling));
    qv::fuzz::writeOwnerOnly(path, encodeCapsFile(policy.get()));
    CapsPolicy again(quiet);
    again.load(stateDir(), ceiling);
    QV_FUZZ_CHECK(same(again.get(), policy.get()));
    return 0;
  }

  std::filesystem::remove(path);
  CapsPolicy policy(quiet);
  policy.load(stateDir(), ceiling);
  api::HttpRequest req;
  req.method = (mode & 16) != 0 ? "GET" : "POST";
  req.target = req.path = "/caps";
  req.body.assign(input);
  api::HttpResponse res;
  answerCaps(policy, req, res);
  QV_FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 405 ||
                res.status == 413 || res.status == 500);
  QV_FUZZ_CHECK(res.body.size() <= 4096);
  QV_FUZZ_CHECK(atMost(policy.get(), ceiling));
  if (res.status != 200) return 0;
  // What the answer promised is what is stored.
  CapsPolicy reloaded(quiet);
  reloaded.load(stateDir(), ceiling);
  QV_FUZZ_CHECK(same(reloaded.get(), policy.get()));
  return 0;
}
