// The report run: from inputs to outputs.
#ifndef KOLVANE1_REPORT_RUN_H
#define KOLVANE1_REPORT_RUN_H

#include <stdint.h>

#include <string>

#include "options.h"

namespace report {

// What a run did, for the caller (and the benchmark) to see.
struct RunCounts {
  uint64_t files = 0;     // status files opened and read
  uint64_t bytes = 0;     // bytes read from them
  uint64_t rows = 0;      // desktops reported
  uint64_t problems = 0;  // desktops with a problem
};

// Runs the report; messages go to `err` (UTF-8), the summary to `out`.
int Run(const Options& options, std::string* out, std::string* err, RunCounts* counts);

}  // namespace report

#endif  // KOLVANE1_REPORT_RUN_H
