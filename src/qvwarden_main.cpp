// qvwarden: the host agent executable. Picks the run mode and hands over.
#include "app/agent_main.h"

int main(int argc, char** argv) { return qv::agentMain(argc, argv); }
