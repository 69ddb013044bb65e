/*
 * Tests the read-only certification report for two remote-access products. A list of services is
 * mapped to each product's observation and managed flag. If the supplied predicate allows a
 * product's remote action, the report's ok flag is false, but its JSON text is still produced.
 */
#include "app/certification.h"

#include <gtest/gtest.h>

#include "actions/service_catalog.h"

namespace qv {
namespace {

// By these expectations, an entry whose second flag is set and first is clear reads
// "installed-stopped", and a running one reads "running". An entry with only the first flag set
// reads "running". Any other product, such as nginx, leaves both products "not-observed".
TEST(CertificationTest, ProductObservations) {
  struct Case {
    const char* what;
    std::vector<Service> services;
    std::string anydesk;
    std::string tailscale;
    bool tailscaleManaged;
  };
  std::vector<Case> cases = {
      {"nothing installed", {{"nginx", true, true}}, "not-observed", "not-observed", false},
      {"running process only", {{"anydesk", true, false}}, "running", "not-observed", false},
      {"stopped unit", {{"tailscale", false, true}}, "not-observed", "installed-stopped", true},
      {"running unit", {{"anydesk", false, false}, {"tailscale", true, true}}, "not-observed", "running", true},
  };
  // The real allow-list is passed and every case expects ok, so serviceActionAllowed must allow
  // neither product.
  auto allowed = [](std::string_view n) { return serviceActionAllowed(n); };
  for (const auto& c : cases) {
    auto r = readOnlyCertification(c.services, allowed);
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.anydesk.observation, c.anydesk) << c.what;
    EXPECT_EQ(r.tailscale.observation, c.tailscale) << c.what;
    EXPECT_EQ(r.tailscale.managed, c.tailscaleManaged) << c.what;
  }
}

TEST(CertificationTest, AllowedRemoteActionFailsTheReportButItIsStillWritten) {
  // Only tailscale is allowed, so its flag is set, anydesk's is clear and the report fails.
  auto r = readOnlyCertification({{"tailscale", true, true}}, [](std::string_view n) { return n == "tailscale"; });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.tailscale.remoteActionAllowed);
  EXPECT_FALSE(r.anydesk.remoteActionAllowed);
  std::string text = readOnlyCertificationText(r);
  // The text starts with schema, ok, version and os in that order, and ends with a newline.
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"ok":false,"version":"1.29.0","os":"linux",)")) << text;
  EXPECT_NE(text.find(R"("tailscale":{"observation":"running","managed":true,"remoteActionAllowed":true})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qv
