// Where policy changes, actions and recovery steps are recorded. Stores and
// dispatchers take an AuditSink& so tests can record what would be audited;
// the agent's AuditTrail is the real one. Appending never fails the caller:
// the trail is evidence, not a gate.
#pragma once

#include <string_view>

namespace qv {

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void append(std::string_view op, std::string_view target, std::string_view result,
                      bool ok) = 0;
};

}  // namespace qv
