// ostracl's command line, and how it speaks: progress on standard output,
// problems on standard error, each line led by the program's name.
#ifndef KOLVANE1_SIM_OSTRACL_OPTIONS_H
#define KOLVANE1_SIM_OSTRACL_OPTIONS_H

#include <stdint.h>

#include <string>

#include "client/sim_api.h"

namespace ostracl {

struct Options {
  bool quiet = false;
  bool trace = false;
  bool failStatusGiven = false;
  std::string workdir = "ostracl-work";
  std::string extension;
  uint32_t failCall = 0;
  OcStatus failStatus = OC_SIM_ERR_INJECTED;
  std::string scenario;  // empty: the built-in one
};

// Thrown for exit code 2: bad command line, scenario or working folder.
struct UsageError {
  std::string message;
  bool showUsage = false;
};

extern const char kUsage[];

// Reads the command line; throws UsageError. --help prints its text and
// ends the program.
Options ParseArgs(int argc, char** argv);

void Say(const std::string& text);
void Complain(const std::string& text);

}  // namespace ostracl

#endif  // KOLVANE1_SIM_OSTRACL_OPTIONS_H
