// qvwarden-exporter's command line, apart from main so tests drive it: flags
// in Prometheus' exporter style ("--flag VALUE" or "--flag=VALUE").
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv::exporter {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // cannot listen
inline constexpr int kExitUsage = 2;    // bad flags, target file or key

inline constexpr const char* kDefaultTargetFile = "/etc/qvwarden/exporter-targets";

struct ExporterOptions {
  std::string listen;      // --web.listen-address
  std::string targetFile;  // --config.file
  std::string keyFile;     // --key
  bool help = false;
  bool version = false;
};

// Parses `args` (the program name excluded); false with `error` set on a bad flag.
bool parseExporterOptions(const std::vector<std::string>& args, ExporterOptions& options, std::string& error);

// Loads the targets and key, listens, and serves until SIGTERM or SIGINT.
// Messages go to `err`, the listening line included.
int runExporter(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::exporter
