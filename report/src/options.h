// The command line: what a run is asked to do, and how it says it failed.
#ifndef KOLVANE1_REPORT_OPTIONS_H
#define KOLVANE1_REPORT_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace report {

// --fail-on STATE[:COUNT|PERCENT]: passed when more desktops than COUNT
// (or than PERCENT of all) are in STATE; STATE alone is STATE:0.
struct FailOn {
  int state = 0;
  bool percent = false;
  uint64_t most = 0;  // a count, or whole percent
  std::string text;   // as given
};

struct Options {
  std::vector<std::string> inputs;  // files and folders, UTF-8
  std::string fromList;             // --from: a file of paths, "-" for standard input
  std::string csv, jsonl, html;     // output paths; empty: not written
  std::string csvExcel;             // the CSV for spreadsheets
  std::string since;                // an earlier run's JSON lines
  std::string metrics;              // --metrics: the counts for a monitoring system
  std::string history;              // --history: a folder of earlier runs' JSON lines
  std::vector<FailOn> failOn;
  bool list[8] = {};       // --list: the states whose desktops the text lists
  unsigned siteDepth = 1;  // folders below the root that make a site
  unsigned codePage = 1252;
  int staleDays = 14;
  unsigned threads = 8;
  unsigned waitSeconds = 60;  // --wait: for another run writing the same output
  std::string now;            // YYYYMMDDHHMM; empty: this machine's local time
  bool progress = true;       // on standard error, when it is a terminal
  bool summary = true;        // on standard output
  bool version = false;       // --version: only the version is printed
};

// Exit statuses.
constexpr int kAllRead = 0;
constexpr int kSomeProblems = 1;
constexpr int kUsage = 2;
constexpr int kNothingFound = 3;     // not one status file (or path of one) among the inputs
constexpr int kOutputBusy = 4;       // another run kept writing an output for all of --wait
constexpr int kOutOfMemory = 5;      // the run could not get the memory it needed
constexpr int kThresholdPassed = 6;  // a --fail-on threshold was passed; every output written

// Parses argv[1..]; on failure returns false with the message in `error`.
// Sets `help` for --help.
bool ParseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error,
                      bool* help);
extern const char kUsageText[];

}  // namespace report

#endif  // KOLVANE1_REPORT_OPTIONS_H
