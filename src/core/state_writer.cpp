/*
 * Forwards each write unchanged to the atomic, verified private-file writer.
 */
#include "core/state_writer.h"

#include "core/state_files.h"

namespace qv {

Status PrivateStateWriter::write(const std::string& path, std::string_view content) {
  return writePrivateFileAtomicVerified(path, content);
}

}  // namespace qv
