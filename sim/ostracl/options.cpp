/*
 * Prints the program's messages and turns the command line into an Options. ParseArgs makes one
 * pass from left to right, filling in fields as it meets them, and checks what depends on several
 * options only after the loop. Every mistake leaves as a UsageError that asks for the usage text.
 */
#include "options.h"

#include <stdio.h>
#include <stdlib.h>

#include <optional>

namespace ostracl {

void Say(const std::string& text) {
  fputs(("ostracl: " + text + "\n").c_str(), stdout);
  fflush(stdout);
}

// Standard output is flushed first, so that when both streams go to one place a problem appears
// after the progress that led to it.
void Complain(const std::string& text) {
  fflush(stdout);
  fputs(("ostracl: " + text + "\n").c_str(), stderr);
  fflush(stderr);
}

const char kUsage[] = "usage: ostracl [--quiet] [--trace] [--workdir DIR] [--extension PATH]\n"
                      "               [--fail-call N [--fail-status S]] [SCENARIO.json]\n";

namespace {

const char kHelp[] =
    "\n"
    "Plays a scenario of the simulated Ostra client against the extension: lays down\n"
    "the client's world in a working folder, loads the extension, delivers the\n"
    "scripted notifications, shows the log and the status file the extension wrote,\n"
    "and checks the scenario's expectations. Without SCENARIO.json it plays the\n"
    "built-in one, a typical road.\n"
    "\n"
    "Options (a value may also follow an equals sign: --workdir=DIR):\n"
    "  -q, --quiet          print only problems (and the --fail-call report)\n"
    "  --trace              print every client call the extension makes, in order,\n"
    "                       with its arguments and result, one line each\n"
    "  --workdir DIR        the working folder (default ostracl-work); only a folder\n"
    "                       ostracl made, or an empty one, is used\n"
    "  --extension PATH     the plug-in to load (default: the extension beside ostracl)\n"
    "  --fail-call N        make the Nth client call of the surveys that can fail, fail\n"
    "  --fail-status S      the status that call returns (1 to 65535, default 1999);\n"
    "                       only together with --fail-call\n"
    "  -h, --help           show this text\n"
    "\n"
    "Exit codes:\n"
    "  0  played, and every expectation met\n"
    "  1  an expectation failed, a client handle or fixed argument was mishandled,\n"
    "     or a log line has the wrong shape\n"
    "  2  bad command line, bad scenario, unusable working folder, or an extension\n"
    "     that cannot be loaded\n"
    "\n"
    "The scenario format, and what each notification means to the extension, are\n"
    "described in docs/scenarios.md.\n";
// The whole text must be a number: "12x" stops the conversion at 'x', and empty text is refused as
// well. Too large a number comes back as the greatest unsigned long, which lies above the `hi` of
// both callers.
uint32_t ParseNumber(const std::string& flag, const char* text, uint32_t lo, uint32_t hi) {
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || v < lo || v > hi)
    throw UsageError{flag + " takes a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + text + "\"",
                     true};
  return uint32_t(v);
}

}  // namespace

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--name=value" stands for "--name value".
    std::optional<std::string> inlineValue;
    // Only arguments starting with "--" are split, so a scenario file may have '=' in its name.
    size_t equals = a.find('=');
    if (a.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      inlineValue = a.substr(equals + 1);
      a = a.substr(0, equals);
    }
    // Taking the next argument advances `i`, so this must be called at most once for an option.
    // The next argument is taken even if it starts with '-'.
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw UsageError{a + " needs a value", true};
      return argv[++i];
    };
    auto flag = [&]() {
      if (inlineValue) throw UsageError{a + " takes no value", true};
    };
    // The comma runs flag() first, so "--quiet=x" throws before the field is set.
    if (a == "--quiet" || a == "-q") flag(), o.quiet = true;
    else if (a == "--trace") flag(), o.trace = true;
    else if (a == "--workdir") o.workdir = value();
    else if (a == "--extension") o.extension = value();
    else if (a == "--fail-call") o.failCall = ParseNumber(a, value().c_str(), 1, 100000000);
    else if (a == "--fail-status") {
      o.failStatus = OcStatus(ParseNumber(a, value().c_str(), 1, 65535));
      // Recorded apart from the status, since a given status may equal the default.
      o.failStatusGiven = true;
    } else if (a == "--help" || a == "-h") {
      flag();
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      exit(0);
    } else if (a.size() > 1 && a[0] == '-') throw UsageError{"unknown option " + a, true};
    else if (!o.scenario.empty()) throw UsageError{"only one scenario file, please", true};
    else o.scenario = a;
  }
  // "--workdir=" gets this far with an empty value.
  if (o.workdir.empty()) throw UsageError{"--workdir needs a folder", true};
  // Checked after the loop, so the two options may come in either order. Zero means --fail-call
  // was not given, as ParseNumber refuses 0 there.
  if (o.failStatusGiven && o.failCall == 0)
    throw UsageError{
        "--fail-status sets the status of the call --fail-call makes fail; give --fail-call N too",
        true};
  return o;
}

}  // namespace ostracl
