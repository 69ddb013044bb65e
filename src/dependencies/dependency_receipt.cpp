/*
 * Turns the three receipt records into JSON objects for the "/dependencies" answers. Each function
 * builds its list first, starting from an empty array so that no entries still write [], then sets
 * the scalar fields and moves the list in last.
 */
#include "dependencies/dependency_receipt.h"

namespace qv::dependencies {
namespace {

// Always a list, so an answer with nothing in it reads [] rather than null.
Json stringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The schema 1 answer of a GET: each relationship becomes an object with dependent, dependency and
// kind.
Json dependencyReceiptJson(const DependencyReceipt& receipt) {
  Json relationships = Json::array();
  for (const auto& r : receipt.relationships) {
    Json item;
    item["dependent"] = r.dependent;
    item["dependency"] = r.dependency;
    item["kind"] = r.kind;
    relationships.push_back(std::move(item));
  }
  Json out;
  out["schema"] = receipt.schema;
  out["source"] = receipt.source;
  out["available"] = receipt.available;
  out["accessible"] = receipt.accessible;
  out["complete"] = receipt.complete;
  out["relationships"] = std::move(relationships);
  return out;
}

// Each listener becomes an object of its dependency and its digest list, with the digests written
// in the order the record holds them.
Json dependencyListenerDigestReceiptJson(const DependencyListenerDigestReceipt& receipt) {
  Json listeners = Json::array();
  for (const auto& l : receipt.listeners) {
    Json item;
    item["dependency"] = l.dependency;
    item["listenerDigests"] = stringList(l.listenerDigests);
    listeners.push_back(std::move(item));
  }
  Json out;
  out["schema"] = receipt.schema;
  out["source"] = receipt.source;
  out["challenge"] = receipt.challenge;
  out["available"] = receipt.available;
  out["accessible"] = receipt.accessible;
  out["complete"] = receipt.complete;
  out["listeners"] = std::move(listeners);
  return out;
}

// Like the GET answer plus the challenge and, for each relationship, the id of the target it
// matched.
Json remoteConnectionDependencyReceiptJson(const RemoteConnectionDependencyReceipt& receipt) {
  Json relationships = Json::array();
  for (const auto& r : receipt.relationships) {
    Json item;
    item["dependent"] = r.dependent;
    item["dependency"] = r.dependency;
    item["target"] = r.target;
    item["kind"] = r.kind;
    relationships.push_back(std::move(item));
  }
  Json out;
  out["schema"] = receipt.schema;
  out["source"] = receipt.source;
  out["challenge"] = receipt.challenge;
  out["available"] = receipt.available;
  out["accessible"] = receipt.accessible;
  out["complete"] = receipt.complete;
  out["relationships"] = std::move(relationships);
  return out;
}

}  // namespace qv::dependencies
