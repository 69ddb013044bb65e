/*
 * Checks serviceActionAllowed against a table of names. Catalogued names pass whatever their
 * surrounding space or letter case. Remote-access agents, sshd, unlisted services, the empty
 * string and a name carrying shell punctuation are all refused.
 */
#include "actions/service_catalog.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ServiceCatalogTest, AllowedNames) {
  struct Case {
    const char* name;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"nginx", true},        {" HTTPD ", true},     {"apache2", true},      {"postgres", true},
      {"php8.3-fpm", true},   {"redis-server", true}, {"mariadb", true},      {"server-httpd", true},
      {"com.apple.serviceproxy", true},
      {"tailscale", false},   {"tailscaled", false}, {"anydesk", false},     {"sshd", false},
      {"grafana", false},     {"", false},           {"nginx;reboot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceActionAllowed(c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace qv
