#include "monitor/event.h"

#include <string>

#include "core/time_text.h"

namespace qv::monitor {

Json eventJson(const Event& event) {
  Json j = Json::object();
  j["schema"] = event.schema;
  j["id"] = event.id;
  j["ts"] = event.ts;
  j["kind"] = event.kind;
  j["severity"] = event.severity;
  j["detail"] = event.detail;
  j["value"] = event.value;
  j["cleared"] = event.cleared;
  return j;
}

Event mkEvent(std::string_view agentID, Clock& clock, std::string_view kind,
              std::string_view severity, std::string_view detail, double value, bool cleared) {
  Event e;
  e.kind = std::string(kind);
  e.severity = std::string(severity);
  e.detail = std::string(detail);
  e.value = value;
  e.cleared = cleared;
  e.ts = formatRFC3339(clock.now());
  // Only the detail's spaces are replaced; the ID of a raise and of its clear
  // is the same text, which is how receivers pair them.
  std::string idDetail = e.detail;
  for (char& c : idDetail) {
    if (c == ' ') c = '_';
  }
  e.id.reserve(agentID.size() + kind.size() + idDetail.size() + 2);
  e.id.append(agentID).append(":").append(kind).append(":").append(idDetail);
  return e;
}

}  // namespace qv::monitor
