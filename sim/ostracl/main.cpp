// ostracl: the simulated Ostra client's host program.
//
// It reads a scenario, lays down the client's world in a working folder,
// loads the extension as a plug-in, calls its entry point, delivers the
// scripted notifications, shows the log and the status file the extension
// wrote, and checks the scenario's expectations. Exit codes: 0 all well,
// 1 an expectation failed or the extension mishandled a client handle,
// 2 the command line, the scenario, the working folder or the extension
// cannot be used.
#include <stdio.h>

#include <exception>
#include <string>

#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace ostracl;
  try {
    Options opt = ParseArgs(argc, argv);
    return Run(opt);
  } catch (const UsageError& e) {
    Complain(e.message);
    if (e.showUsage) fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& e) {
    Complain(std::string("error: ") + e.what());
    return 2;
  }
}
