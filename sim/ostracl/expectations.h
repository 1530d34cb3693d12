// What a run is judged by: the log's lines in their shape, the reason a
// run made no survey, and the scenario's expectations against the outcome.
#ifndef KOLVANE1_SIM_OSTRACL_EXPECTATIONS_H
#define KOLVANE1_SIM_OSTRACL_EXPECTATIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common/scenario.h"

namespace ostracl {

struct Outcome {
  std::vector<int64_t> entryResults;
  std::vector<int64_t> notifyResults;
  bool statusExists = false;
  std::string statusText;
  std::vector<std::string> messages;
};

// Splits the log into messages, checking each line's shape:
// "YYYYMMDD HHMMSS", two blanks, the message, the system's line end.
std::vector<std::string> LogMessages(const std::string& text, std::vector<std::string>* problems);

// Why no survey ran, as one sentence.
std::string NoSurveyReason(bool entryNeverCalled);

// The expected texts with the world's folders put in, as the script's paths are.
scenario::Expect ExpandFolders(scenario::Expect x, const scenario::Folders& folders);

// Every expectation that failed, one text each.
std::vector<std::string> CheckExpect(const scenario::Expect& x, const Outcome& o);

// `s` in double quotes.
std::string Q(const std::string& s);
// `s` with each CR LF made LF.
std::string Lf(std::string s);

}  // namespace ostracl

#endif  // KOLVANE1_SIM_OSTRACL_EXPECTATIONS_H
