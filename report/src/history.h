// The trend: counts by state of earlier runs, read from their JSON lines
// in a folder, one file and one line at a time, so that the history of a
// fleet needs no database and no more memory than one line.
#ifndef KOLVANE1_REPORT_HISTORY_H
#define KOLVANE1_REPORT_HISTORY_H

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state.h"

namespace report {

// One run of the trend. (RunCounts, in run.h, is what this run read.)
struct TrendRun {
  std::string asOf;          // YYYYMMDDHHMM; empty: not known
  bool asOfGuessed = false;  // no record: its newest survey stands for its time
  std::string label;         // its file's name; this run's own is last
  uint64_t desktops = 0;
  uint64_t states[kStateCount] = {};
};

// Every *.jsonl file right in `folder` but those in `skip` (this run's own
// output, by resolved path), oldest run first. False with a message naming
// the file, line and column of the first fault. `staleDays` judges the
// lines of 1.0.0, which wrote no states.
bool ReadHistory(const std::string& folder, const std::vector<std::filesystem::path>& skip,
                 int staleDays, std::vector<TrendRun>* runs, std::string* error);

}  // namespace report

#endif  // KOLVANE1_REPORT_HISTORY_H
