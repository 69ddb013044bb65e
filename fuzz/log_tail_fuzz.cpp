// Log files and requested paths are outside input: a path is allowed only when
// it resolves inside an approved root, and the tail of any file content gives
// at most the asked number of lines, each a line of the file's end.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/log_paths.h"
#include "fuzz_support.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() /
                     ("qv-fuzz-logs-" + std::to_string(::getpid())))
                        .string();
    std::filesystem::create_directories(d + "/app");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  const size_t lines = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  auto f = qv::fuzz::fields(input, 2);
  const std::vector<std::string> roots{root() + "/app"};

  const std::string file = roots[0] + "/service.log";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << f[1];

  std::string requested = f[0].empty() ? file : root() + "/" + std::string(f[0]);
  auto canonical = qv::diagnostics::canonicalLogPath(requested, roots);
  if (canonical.allowed) {
    QV_FUZZ_CHECK(canonical.resolved.starts_with(roots[0] + "/") || canonical.resolved == roots[0]);
  }

  auto tail = qv::diagnostics::tailVerifiedRegularFile(file, lines);
  QV_FUZZ_CHECK(tail.has_value());
  const std::string& text = *tail;
  QV_FUZZ_CHECK(text.size() <= f[1].size() + 1);
  size_t newlines = 0;
  for (char c : text) newlines += c == '\n';
  QV_FUZZ_CHECK(newlines <= std::max<size_t>(lines, 1));
  // What comes back is the end of the file (its final newline aside).
  std::string_view content = f[1];
  if (text != "\n") {
    std::string_view body = content;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    QV_FUZZ_CHECK(body.ends_with(text) || content.ends_with(text));
  }
  return 0;
}
