/*
 * Decodes the two POST bodies of "/dependencies" in two passes and checks the results.
 * decodeDependencyQuerySource reads only the "source" key so the caller can choose a request type.
 * The matching decodeExactDependencyJSON overload then parses the same bytes again strictly, and
 * the valid* functions check the record. Each exact decoder fills a local record and moves it into
 * the caller's only after every step has passed, so a failed decode leaves the caller's target as
 * it was.
 */
#include "dependencies/dependency_query.h"

#include <utility>

#include "dependencies/runtime_dependencies.h"
#include "json/json.h"

namespace qv::dependencies {
namespace {

// Decodes one element of "targets"; an error here ends the decoding of the whole request.
Status decodeTarget(const Json& value, RemoteConnectionDependencyTarget& target) {
  ObjectReader r(value, DecodeMode::kStrict, "target");
  r.field("id", target.id)
      .field("dependency", target.dependency)
      .field("listenerDigests", target.listenerDigests);
  return r.finish();
}

}  // namespace

Result<DependencyQuerySource> decodeDependencyQuerySource(std::string_view body) {
  auto value = decodeFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  DependencyQuerySource out;
  ObjectReader r(*value, DecodeMode::kLenient);
  r.field("source", out.source);
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return out;
}

Status decodeExactDependencyJSON(std::string_view bytes, DependencyListenerRequest& target) {
  // Unlike decodeFirstJsonValue above, the whole body must be one value here, so a body accepted
  // by the lenient pass can still be refused.
  auto value = parseJson(bytes);  // trailing data is refused
  if (!value) return std::unexpected(value.error());
  DependencyListenerRequest out;
  ObjectReader r(*value, DecodeMode::kStrict);
  r.field("schema", out.schema).field("source", out.source).field("challenge", out.challenge);
  if (auto st = r.finish(); !st) return st;
  target = std::move(out);
  return ok();
}

Status decodeExactDependencyJSON(std::string_view bytes,
                                 RemoteConnectionDependencyRequest& target) {
  auto value = parseJson(bytes);
  if (!value) return std::unexpected(value.error());
  RemoteConnectionDependencyRequest out;
  // Held as raw JSON first: an absent "targets" stays null and gives an empty list, and anything
  // else must be an array.
  Json targets;
  ObjectReader r(*value, DecodeMode::kStrict);
  r.field("schema", out.schema)
      .field("source", out.source)
      .field("challenge", out.challenge)
      .field("targets", targets);
  if (auto st = r.finish(); !st) return st;
  if (!targets.is_null()) {
    if (!targets.is_array()) return fail(ErrorKind::kInvalid, "json: targets must be a list");
    // More than the bound is refused later anyway; stop decoding well before.
    if (targets.size() > 1024) return fail(ErrorKind::kTooLarge, "json: too many targets");
    for (const auto& item : targets) {
      RemoteConnectionDependencyTarget decoded;
      // The first target that fails to decode fails the request; targets decoded before it are
      // discarded with `out`.
      if (auto st = decodeTarget(item, decoded); !st) return st;
      out.targets.push_back(std::move(decoded));
    }
  }
  target = std::move(out);
  return ok();
}

bool validDependencyListenerRequest(const DependencyListenerRequest& request) {
  return request.schema == kDependencyQuerySchema && request.source == kListenerQuerySource &&
         dependencyChallengeBytes(request.challenge).has_value();
}

// The target bounds are checked by validRemoteConnectionDependencyTargets, beyond the early
// refusal of more than 1024 entries during decoding.
bool validRemoteConnectionDependencyRequest(const RemoteConnectionDependencyRequest& request) {
  return request.schema == kDependencyQuerySchema && request.source == kRemoteQuerySource &&
         dependencyChallengeBytes(request.challenge).has_value() &&
         validRemoteConnectionDependencyTargets(request.targets);
}

}  // namespace qv::dependencies
