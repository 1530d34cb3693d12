// One state per desktop, from its status file's keys; every output shows
// the same one. docs/report.md defines each and the order they are tried in.
#ifndef KOLVANE1_REPORT_STATE_H
#define KOLVANE1_REPORT_STATE_H

#include <stdint.h>

#include <string>

#include "status_record.h"

namespace report {

// In the order they are tried: the first that fits is the desktop's.
enum State {
  kFileProblem,
  kSurveyFailed,
  kNeverCompleted,
  kSurveyStale,
  kReplicaLagging,
  kReplicaDead,
  kReplicaNone,
  kHealthy,
  kStateCount
};
extern const char* const kStateNames[kStateCount];    // as the outputs spell them
extern const char* const kStateTitles[kStateCount];   // for people
extern const char* const kStateColours[kStateCount];  // the page's fill for each
inline bool NeedsAttention(int state) { return state != kHealthy; }
bool ParseStateName(const std::string& name, State* state);

struct Verdict {
  State state = kFileProblem;
  // Whole days from LastReplicationCheck to now, when that is a time; a
  // survey later than now is 0 days old.
  bool hasAge = false;
  int64_t ageDays = 0;
};

// `text` holds the values in UTF-8; `now` and `staleMinutes` as
// ParseStatusTime counts.
Verdict Judge(const StatusRecord& record, const std::string text[kKeyCount], int64_t now,
              int64_t staleMinutes);

// What put the desktop in its state, in UTF-8; made only for the desktops
// that a list shows.
std::string FactOf(const StatusRecord& record, const std::string text[kKeyCount],
                   const Verdict& verdict);

// "YYYY-MM-DD HH:MM" for a twelve-digit time.
std::string ShownTime(const std::string& time);

}  // namespace report

#endif  // KOLVANE1_REPORT_STATE_H
