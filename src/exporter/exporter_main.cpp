/*
 * Parses the exporter's flags and runs it. Help and version print and return early. Otherwise the
 * listen address, the target file and the key are checked in that order, and any failure returns
 * the usage exit code. With the stop signals blocked, the Prober takes the targets and key and the
 * server starts on it. The main thread then waits in sigwait until SIGTERM or SIGINT arrives, and
 * stops the server before returning.
 */
#include "exporter/exporter_main.h"

#include <signal.h>

#include <map>
#include <ostream>

#include "core/build_info.h"
#include "core/state_files.h"
#include "ctl/controller_key.h"
#include "exporter/exporter_server.h"
#include "exporter/prober.h"
#include "exporter/targets.h"

namespace qv::exporter {
namespace {

constexpr const char* kHelp = R"(usage: qvwarden-exporter [FLAGS]

Answers Prometheus scrapes with the signed snapshots of the qvwarden agents in the target file.
  GET /probe?target=NAME   fetch that agent now (one signed GET /metrics) and answer its metrics
  GET /metrics             the exporter's own metrics

Flags:
  --web.listen-address ADDR  where to serve plain HTTP (default 127.0.0.1:9858); every address
                             only when named: 0.0.0.0:PORT or [::]:PORT
  --config.file FILE         targets, one a line: NAME https://HOST:PORT PIN (default
                             /etc/qvwarden/exporter-targets); "#" starts a comment
  --key FILE                 the observer's private key (default
                             ~/.config/qvwarden-ctl/controller.key)
  --version                  print the version
)";

}  // namespace

bool parseExporterOptions(const std::vector<std::string>& args, ExporterOptions& o, std::string& error) {
  // Maps each flag that takes a value to the member it sets, so one lookup both checks the flag
  // name and assigns the value through a pointer to member.
  static const std::map<std::string, std::string ExporterOptions::*> valued = {
      {"--web.listen-address", &ExporterOptions::listen},
      {"--config.file", &ExporterOptions::targetFile},
      {"--key", &ExporterOptions::keyFile}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    std::string value;
    bool inline_ = false;
    // Only a "--name=value" argument is split here, and at its first '=', so "--key=a=b" keeps
    // "a=b" as the value. A flag without '=' takes the next argument instead.
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_ = true;
    }
    auto it = valued.find(a);
    if (it == valued.end()) {
      error = "unknown flag " + a;
      return false;
    }
    if (!inline_) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      value = args[++i];
    }
    // An empty value such as "--key=" is refused rather than falling back to the default.
    if (value.empty()) {
      error = a + " needs a value";
      return false;
    }
    // A repeated flag overwrites its earlier value, so the last one wins.
    o.*(it->second) = value;
  }
  // Defaults fill only the fields that no flag set.
  if (o.listen.empty()) o.listen = std::string(kDefaultListenAddress);
  if (o.targetFile.empty()) o.targetFile = kDefaultTargetFile;
  if (o.keyFile.empty()) o.keyFile = joinPath(ctl::defaultControllerDir(), ctl::kKeyFileName);
  return true;
}

int runExporter(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ExporterOptions o;
  std::string error;
  // Help and version are honoured only after every argument parsed, so an unknown flag fails even
  // next to --help.
  if (!parseExporterOptions(args, o, error)) {
    err << "qvwarden-exporter: " << error << " (see --help)\n";
    return kExitUsage;
  }
  if (o.help) {
    out << kHelp;
    return kExitOk;
  }
  if (o.version) {
    out << "qvwarden-exporter " << kAgentVersion << "\n";
    return kExitOk;
  }
  auto address = parseListenAddress(o.listen);
  if (!address) {
    err << "qvwarden-exporter: " << address.error().message << "\n";
    return kExitUsage;
  }
  // Every target-file error is printed, not just the first.
  TargetFile targets = loadTargets(o.targetFile);
  if (!targets.errors.empty()) {
    for (const auto& e : targets.errors) err << "qvwarden-exporter: " << o.targetFile << ": " << e << "\n";
    return kExitUsage;
  }
  auto key = ctl::loadControllerKey(o.keyFile);
  if (!key) {
    err << "qvwarden-exporter: " << key.error().message << "\n";
    return kExitUsage;
  }
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer closing a connection mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The key ID is read before the key moves into the Prober, which owns it from here on.
  std::string keyID = key->keyID();
  // The server holds a reference to this Prober, so the Prober must outlive it; both live until
  // this function returns.
  Prober prober(std::move(targets.targets), std::move(*key));
  auto server = ExporterServer::start(*address, prober);
  if (!server) {
    err << "qvwarden-exporter: " << server.error().message << "\n";
    return kExitFailure;
  }
  // An IPv6 host is bracketed in the message, so ::1 with port 9858 prints as [::1]:9858.
  std::string host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  err << "qvwarden-exporter: listening on " << host << ":" << (*server)->port() << " for "
      << prober.targetCount() << " targets with key " << keyID << "\n";
  err.flush();
  int signal = 0;
  // Blocks until SIGTERM or SIGINT arrives; which of the two it was is not used.
  sigwait(&stopSignals, &signal);
  err << "qvwarden-exporter: stopping\n";
  (*server)->stop();
  return kExitOk;
}

}  // namespace qv::exporter
