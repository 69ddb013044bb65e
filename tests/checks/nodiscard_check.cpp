// Compiled by the Nodiscard tests, never linked: dropping a Status or a
// Result must be a compile error under -Werror.
#include "base/result.h"

qv::Status save();
qv::Result<int> count();

void caller() {
#if defined(QV_STATUS_dropped)
  save();
  count();
#else
  (void)save();
  (void)count();
#endif
}
