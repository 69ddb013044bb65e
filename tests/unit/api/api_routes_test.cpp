// The public liveness route as the route table installs it.
#include "api/api_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "core/build_info.h"
#include "platform/system_info.h"

namespace qv::api {
namespace {

// The handler is driven directly with hand-built requests, after checking that the route is
// /health, needs no auth and keeps the default body limit.
TEST(HealthRouteTest, PublicGetAndHeadOnly) {
  Route route = healthRoute({.name = "edge-1", .os = "Debian GNU/Linux 12 (bookworm)"});
  EXPECT_EQ(route.path, "/health");
  EXPECT_FALSE(route.auth) << "no authentication";
  EXPECT_EQ(route.bodyLimit, kDefaultBodyLimit);

  // Keys appear in alphabetical order: arch from platform::archName(), name and os from the
  // config, ok true, schema 1 and the build version. The body ends in a newline.
  const std::string answer = "{\"arch\":\"" + std::string(platform::archName()) +
                             "\",\"name\":\"edge-1\",\"ok\":true,\"os\":\"Debian GNU/Linux 12 "
                             "(bookworm)\",\"schema\":1,\"version\":\"" +
                             std::string(kAgentVersion) + "\"}\n";
  // Method matching is case-sensitive, so lowercase "get" gets the same 405 and "Allow: GET, HEAD"
  // as POST. HEAD expects the same body as GET from the handler.
  struct Case {
    const char* method;
    int status;
    std::string body;
    const char* allow;  // "" when absent
  } cases[] = {
      {"GET", 200, answer, ""},
      {"HEAD", 200, answer, ""},
      {"POST", 405, "method not allowed\n", "GET, HEAD"},
      {"get", 405, "method not allowed\n", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = req.path = "/health";
    HttpResponse res;
    route.handler(req, res);
    EXPECT_EQ(res.status, c.status) << c.method;
    EXPECT_EQ(res.body, c.body) << c.method;
    // value_or("") makes a missing Allow header compare equal to the "" used for absent.
    EXPECT_EQ(res.header("Allow").value_or(""), c.allow) << c.method;
  }
}

}  // namespace
}  // namespace qv::api
