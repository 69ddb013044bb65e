// qvwarden-exporter: agents' signed snapshots for Prometheus (see exporter/exporter_main.h).
#include <iostream>
#include <string>
#include <vector>

#include "exporter/exporter_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::exporter::runExporter(args, std::cout, std::cerr);
}
