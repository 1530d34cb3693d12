// The JSON lines of an earlier run, read a line at a time: whatever the
// file holds, no more than one line of it is in memory at once.
#ifndef KOLVANE1_REPORT_RUN_LINES_H
#define KOLVANE1_REPORT_RUN_LINES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "state.h"
#include "status_record.h"

namespace report {

// One line: the run record (written first since this version), or a
// desktop's. 1.1.0 wrote no record; 1.0.0 no record and no state either.
struct RunLine {
  bool record = false;
  // The record's: the run's time as twelve digits, and the stale limit.
  std::string asOf, version;
  int staleDays = -1;
  uint64_t desktops = 0;  // its count; 0: not known (a stream keeps "counts": null)
  bool counted = false;   // its counts by state, adding up to `desktops`
  uint64_t states[kStateCount] = {};
  // A desktop's. No state: a line of 1.0.0, judged from its keys.
  std::string desktop, path, site, stateSince;  // stateSince: twelve digits or empty
  bool hasState = false;
  State state = kFileProblem;
  bool present[kKeyCount] = {};
  std::string key[kKeyCount];
  bool problems = false;  // a non-empty list of problems
};

// The record's "counts" (its JSON) into `desktops`, `states` and `counted`.
void ReadCounts(const std::string& counts, RunLine* line);

// The state of a line that wrote none (1.0.0), from its keys and problems,
// as of `asOf` (ParseStatusTime's minutes).
State JudgeAsOf(const RunLine& line, int64_t asOf, int64_t staleMinutes);

// A value of a line as the reader keeps it.
struct RunField {
  bool found = false;
  bool string = false;  // a string's text, or another value's JSON
  std::string value;
};

class RunLineReader {
 public:
  // A desktop's line is a few kilobytes; the longest a status file can make
  // (1 MiB of values, each byte written as an escape) stays below this.
  static constexpr size_t kMaxLine = size_t(8) << 20;

  // `name` is the file's, for the messages; the file stays the caller's.
  RunLineReader(const std::string& name, FILE* file) : name_(name), file_(file) {}
  // The next line; false at the end (`error` empty) or at a fault, with a
  // message that names the line and column.
  bool Next(RunLine* line, std::string* error);

 private:
  bool ReadLine(std::string* error);
  std::string name_;
  FILE* file_;
  std::string text_;
  // Kept from line to line, with their room: the names the reader looks
  // for (and the nine keys), and the parser's own.
  RunField fields_[11 + kKeyCount];
  std::string scratch_;
  char chunk_[1 << 16];
  size_t chunkAt_ = 0, chunkEnd_ = 0;
  bool ended_ = false;
  size_t line_ = 0;
  bool any_ = false;    // a line before this one
  bool dated_ = false;  // a record with the run's time came first
};

}  // namespace report

#endif  // KOLVANE1_REPORT_RUN_LINES_H
