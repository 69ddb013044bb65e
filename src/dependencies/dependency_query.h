// The two read-only POST queries of "/dependencies": a first lenient look at
// which query a body is, then an exact decoding of that query (known keys
// only, one JSON value) and its checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dependencies/dependency_receipt.h"

namespace qv::dependencies {

inline constexpr std::string_view kListenerQuerySource = "dependencyListeners";
inline constexpr std::string_view kRemoteQuerySource = "remoteConnections";
inline constexpr int kDependencyQuerySchema = 2;

struct DependencyQuerySource {
  std::string source;
};

struct DependencyListenerRequest {
  int schema = 0;
  std::string source;
  std::string challenge;
};

struct RemoteConnectionDependencyRequest {
  int schema = 0;
  std::string source;
  std::string challenge;
  std::vector<RemoteConnectionDependencyTarget> targets;
};

// The first JSON value of the body, keys matched without regard to case and
// unknown ones ignored: only which query it claims to be.
Result<DependencyQuerySource> decodeDependencyQuerySource(std::string_view body);

// Exactly one JSON value holding only the record's keys.
Status decodeExactDependencyJSON(std::string_view bytes, DependencyListenerRequest& target);
Status decodeExactDependencyJSON(std::string_view bytes, RemoteConnectionDependencyRequest& target);

// Schema 2, the query's own source text, a 43-character challenge and, for
// the remote query, targets within their bounds.
bool validDependencyListenerRequest(const DependencyListenerRequest& request);
bool validRemoteConnectionDependencyRequest(const RemoteConnectionDependencyRequest& request);

}  // namespace qv::dependencies
