#include "state.h"

namespace report {

const char* const kStateNames[kStateCount] = {
    "file-problem",    "survey-failed", "never-completed",  "survey-stale",
    "replica-lagging", "replica-dead",  "no-local-replica", "healthy"};
const char* const kStateTitles[kStateCount] = {
    "file problem",    "survey failed", "never completed",  "survey stale",
    "replica lagging", "replica dead",  "no local replica", "healthy"};
// Apart in lightness as well as in hue, so that neighbours in a bar (healthy
// first, then the order above) still differ in grey print; the page names
// each beside its colour all the same.
const char* const kStateColours[kStateCount] = {"#4a148c", "#c62828", "#f8bbd0", "#6d4c41",
                                                "#ffd54f", "#e65100", "#90a4ae", "#66bb6a"};

bool ParseStateName(const std::string& name, State* state) {
  for (int s = 0; s < kStateCount; ++s) {
    if (name == kStateNames[s]) {
      *state = State(s);
      return true;
    }
  }
  return false;
}

std::string ShownTime(const std::string& t) {
  if (t.size() != 12) return t;
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
         t.substr(10, 2);
}

Verdict Judge(const StatusRecord& r, const std::string text[kKeyCount], int64_t now,
              int64_t staleMinutes) {
  Verdict v;
  const int64_t day = 24 * 60;
  int64_t check = 0;
  const bool hasCheck =
      r.present[kLastReplicationCheck] && ParseStatusTime(r.value[kLastReplicationCheck], &check);
  if (hasCheck) {
    v.hasAge = true;
    v.ageDays = now > check ? (now - check) / day : 0;
  }
  const char code = r.present[kUsingLocalReplica] ? r.value[kUsingLocalReplica][0] : '\0';
  // A file the library cannot have written as it stands says nothing sure
  // about the desktop: its own fault comes first.
  if (!r.problems.empty()) v.state = kFileProblem;
  // Only a survey that fails stops before the code, and the file holds no
  // code from an earlier one: every survey here so far has failed.
  else if (!r.present[kUsingLocalReplica]) v.state = kSurveyFailed;
  // The code without the survey's time: the client could not break the time
  // down, or stopped between the two writes. Nothing tells how old it is.
  else if (!hasCheck) v.state = kNeverCompleted;
  // Whatever the code says, it is as old as the survey that wrote it.
  else if (now - check > staleMinutes) v.state = kSurveyStale;
  else if (code == '2') v.state = kReplicaLagging;
  else if (code == '0' && !text[kLocalMailFile].empty()) v.state = kReplicaDead;
  else if (code == '0') v.state = kReplicaNone;
  else v.state = kHealthy;
  return v;
}

std::string FactOf(const StatusRecord& r, const std::string text[kKeyCount], const Verdict& v) {
  const std::string days = std::to_string(v.ageDays) + (v.ageDays == 1 ? " day" : " days");
  const std::string last =
      r.present[kLastReplication] ? "last replication " + ShownTime(r.value[kLastReplication]) : "";
  switch (v.state) {
    case kFileProblem: {
      const Problem& p = r.problems.front();
      std::string fact = std::string(kProblemNames[p.kind]) + ": " + p.detail;
      if (r.problems.size() > 1)
        fact += " (and " + std::to_string(r.problems.size() - 1) + " more)";
      return fact;
    }
    case kSurveyFailed:
      return r.present[kLocalMailFile] && !text[kLocalMailFile].empty()
                 ? "the local replica " + text[kLocalMailFile] +
                       " could not be opened or its replication history read"
                 : "no survey got the mail file's replica ID or opened the data directory";
    case kNeverCompleted:
      return "UsingLocalReplica=" + text[kUsingLocalReplica] + " but no LastReplicationCheck";
    case kSurveyStale:
      return "last survey " + ShownTime(r.value[kLastReplicationCheck]) + ", " + days +
             " ago (UsingLocalReplica=" + text[kUsingLocalReplica] + ")";
    case kReplicaLagging:
      return (last.empty() ? "no LastReplication" : last) + ", 30 to 45 days before the survey";
    case kReplicaDead:
      return "the local replica " + text[kLocalMailFile] +
             " has not replicated for 45 days or has no replication history";
    case kReplicaNone: return "no replica of the mail file in the data directory";
    default: return last.empty() ? "replica in use" : last;
  }
}

}  // namespace report
