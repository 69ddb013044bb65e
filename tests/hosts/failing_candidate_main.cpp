// The agent built to fail its health hold: it passes its self-test and
// starts as usual, then ends with an error a few seconds later, as a release
// with a fault that shows only in service would.
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/agent_main.h"

int main(int argc, char** argv) {
  const bool selfTest = argc > 1 && std::string_view(argv[1]) == "--self-test";
  std::thread failing;
  if (!selfTest) {
    failing = std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      std::_Exit(3);
    });
  }
  const int status = qv::agentMain(argc, argv);
  if (failing.joinable()) failing.join();
  return status;
}
