// kolvane1-report: reads the status files collected from many desktops and
// sums up how their mail replication stands.
#include "main.h"

#include <stdio.h>

#include <new>

#include "facts.h"
#include "run.h"

namespace report {

int Main(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  bool help = false;
  if (!ParseCommandLine(args, &options, &error, &help)) {
    fprintf(stderr, "kolvane1-report: %s\n%s", error.c_str(), kUsageText);
    return kUsage;
  }
  if (options.version) {
    printf("kolvane1-report %s\n", kReportVersion);
    return 0;
  }
  if (help) {
    fputs(kUsageText, stdout);
    return 0;
  }
  std::string out, err;
  int status;
  // Memory that cannot be had stops the run wherever it is asked for; on
  // the way out every output's unfinished file and lock are removed (their
  // owners' destructors, and the walk's threads hand it on to this one),
  // so that last run's outputs stay as they were.
  try {
    status = Run(options, &out, &err, nullptr);
  } catch (const std::bad_alloc&) {
    fputs(err.c_str(), stderr);
    fputs("kolvane1-report: out of memory; nothing was written\n", stderr);
    return kOutOfMemory;
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  fputs(err.c_str(), stderr);
  return status;
}

}  // namespace report
