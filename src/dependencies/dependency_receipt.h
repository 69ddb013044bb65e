// The answers of "/dependencies": which local services depend on which, from
// the nginx configuration or from live connections, and the two digest
// answers that link a dependent on one host to a dependency on another
// without either host revealing an address.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"

namespace qv::dependencies {

struct DependencyRelationship {
  std::string dependent;
  std::string dependency;
  std::string kind;
};

// The answer of a GET (schema 1).
struct DependencyReceipt {
  int schema = 1;
  std::string source;
  bool available = false;   // the source exists on this host
  bool accessible = false;  // it could be read
  bool complete = false;    // it was read entirely within the limits
  std::vector<DependencyRelationship> relationships;
};

struct DependencyListenerDigest {
  std::string dependency;
  std::vector<std::string> listenerDigests;  // sorted
};

struct DependencyListenerDigestReceipt {
  int schema = 2;
  std::string source = "dependencyListeners";
  std::string challenge;
  bool available = false;
  bool accessible = false;
  bool complete = false;
  std::vector<DependencyListenerDigest> listeners;
};

struct RemoteConnectionDependencyTarget {
  std::string id;
  std::string dependency;
  std::vector<std::string> listenerDigests;
};

struct RemoteConnectionDependencyRelationship {
  std::string dependent;
  std::string dependency;
  std::string target;  // the target's id
  std::string kind;
};

struct RemoteConnectionDependencyReceipt {
  int schema = 2;
  std::string source = "remoteConnections";
  std::string challenge;
  bool available = false;
  bool accessible = false;
  bool complete = false;
  std::vector<RemoteConnectionDependencyRelationship> relationships;
};

// JSON forms; empty lists are written [] , never null.
Json dependencyReceiptJson(const DependencyReceipt& receipt);
Json dependencyListenerDigestReceiptJson(const DependencyListenerDigestReceipt& receipt);
Json remoteConnectionDependencyReceiptJson(const RemoteConnectionDependencyReceipt& receipt);

}  // namespace qv::dependencies
