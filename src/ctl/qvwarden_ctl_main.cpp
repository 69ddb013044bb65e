// qvwarden-ctl: the controller command line (see ctl/ctl_commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::ctl::runCtl(args, std::cin, std::cout, std::cerr);
}
