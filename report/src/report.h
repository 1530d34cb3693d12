// The report run: options, and the whole run from inputs to outputs.
#ifndef KOLVANE1_REPORT_REPORT_H
#define KOLVANE1_REPORT_REPORT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace report {

struct Options {
  std::vector<std::string> inputs;  // files and folders, UTF-8
  std::string fromList;             // --from: a file of paths, "-" for standard input
  std::string csv, jsonl, html;     // output paths; empty: not written
  std::string csvExcel;             // the CSV for spreadsheets
  std::string since;                // an earlier run's JSON lines
  bool list[8] = {};                // --list: the states whose desktops the text lists
  unsigned siteDepth = 1;           // folders below the root that make a site
  unsigned codePage = 1252;
  int staleDays = 14;
  unsigned threads = 8;
  std::string now;                  // YYYYMMDDHHMM; empty: this machine's local time
  bool progress = true;             // on standard error, when it is a terminal
  bool summary = true;              // on standard output
};

// Exit statuses.
constexpr int kAllRead = 0;
constexpr int kSomeProblems = 1;
constexpr int kUsage = 2;

// Parses argv[1..]; on failure returns false with the message in `error`.
// Sets `help` for --help.
bool ParseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error,
                      bool* help);
extern const char kUsageText[];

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

#endif  // KOLVANE1_REPORT_REPORT_H
