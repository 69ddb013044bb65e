// The managed-service catalogue: the few well-known server applications on
// which remote service actions may ever be asked for. Caller-given names are
// reduced to their canonical product name first.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::array<std::string_view, 11> kManagedServiceCatalogue = {
    "apache", "nginx", "caddy", "mysql", "postgresql", "php-fpm", "docker", "redis", "memcached", "mongod",
    "postfix"};

// The catalogue name `name` (as a caller gives it) reduces to; empty when it
// names nothing in the catalogue.
std::string managedCatalogueName(std::string_view name);

// Whether `name` (as a caller gives it) names a catalogued service.
bool inManagedServiceCatalogue(std::string_view name);

// True for the catalogue's products and for the four server-app names
// "serviceproxy", "com.apple.serviceproxy", "server-httpd", "com.apple.server.httpd".
bool serviceActionAllowed(std::string_view name);

}  // namespace qv
