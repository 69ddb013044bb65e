/*
 * Reduces caller-given names to catalogue entries through their canonical observation name, and
 * additionally allows four fixed server-app names for service actions.
 */
#include "actions/service_catalog.h"

#include <algorithm>

#include "core/text.h"
#include "metrics/service_inventory.h"

namespace qv {

std::string managedCatalogueName(std::string_view name) {
  std::string canonical = canonicalServiceObservationName(name);
  // Empty when canonicalization gives nothing, or gives a name that is not among the 11 catalogue
  // entries.
  bool listed = !canonical.empty() &&
                std::find(kManagedServiceCatalogue.begin(), kManagedServiceCatalogue.end(), canonical) !=
                    kManagedServiceCatalogue.end();
  return listed ? canonical : "";
}

bool inManagedServiceCatalogue(std::string_view name) { return !managedCatalogueName(name).empty(); }

bool serviceActionAllowed(std::string_view name) {
  // The four app names are compared after trimming and lowercasing; the catalogue check then
  // receives that normalized name and canonicalizes it again.
  std::string n = toLowerAscii(trimSpace(name));
  for (std::string_view app : {"serviceproxy", "com.apple.serviceproxy", "server-httpd", "com.apple.server.httpd"}) {
    if (n == app) return true;
  }
  return inManagedServiceCatalogue(n);
}

}  // namespace qv
