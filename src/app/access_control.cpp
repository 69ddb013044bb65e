/*
 * Builds the access-control bundle from the state directory and the configured token. It loads the
 * approved-key store and registers the "/keys" and "/credential" routes as change-access protected
 * routes. Both routes share the bundle's `services()`.
 */
#include "app/access_control.h"

#include "core/state_files.h"

namespace qv {

AccessControl::AccessControl(const Config& config, Clock& clk)
    : keys(joinPath(config.stateDir, api::kKeysFileName), clk),
      bearer(config.stateDir, config.token),
      clock(clk) {}

std::unique_ptr<AccessControl> loadAccessControl(const Config& config, Clock& clock,
                                                 std::ostream& err) {
  // The bundle is built before loading. A failed load gives null, while an empty store is only a
  // warning on `err`.
  auto access = std::make_unique<AccessControl>(config, clock);
  if (auto st = access->keys.load(); !st) {
    err << "qvwarden: approved controller key error: " << st.error().message << "\n";
    return nullptr;
  }
  if (access->keys.count() == 0) {
    err << "qvwarden: no approved controller key is enrolled \xE2\x80\x94 the bearer credential "
           "can only enroll the first key; monitoring and control remain locked.\n";
  }
  return access;
}

void installAccessRoutes(api::HttpServer& server, AccessControl& access) {
  // Both handlers and the route guards hold references into `access`, which must outlive the
  // server.
  server.addRoute(
      api::protectedRoute("/keys", api::makeKeysHandler(access.keys), api::RouteAccess::kChange, access.services()));
  server.addRoute(api::protectedRoute("/credential", api::makeCredentialHandler(access.bearer), api::RouteAccess::kChange, access.services()));
}

}  // namespace qv
