// Facts about a run that its outputs carry, so that a later run, a
// monitoring system or a person can tell when it ran, how it judged and
// what it read.
#ifndef KOLVANE1_REPORT_FACTS_H
#define KOLVANE1_REPORT_FACTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "state.h"

namespace report {

extern const char kReportVersion[];

// The options that decide a desktop's state or its site, and what the run
// was given to read.
struct RunFacts {
  std::string asOf;  // YYYYMMDDHHMM, the local time ages count from
  int staleDays = 14;
  unsigned siteDepth = 1;
  unsigned codePage = 1252;
  std::vector<std::string> roots;  // the paths given, and the list file
};

// The first line of the JSON lines. Its counts are not known until the
// end: the line holds room for them, and CountsField fills that room in
// place once they are.
std::string RunRecordLine(const RunFacts& facts);
// The counts' field, exactly as long as the room RunRecordLine leaves.
std::string CountsField(uint64_t desktops, const uint64_t states[kStateCount]);
// Where the room begins in the line RunRecordLine made.
size_t CountsOffset(const std::string& recordLine);

// Local times as ParseStatusTime counts them (minutes), and back.
std::string MinutesToDigits(int64_t minutes);  // YYYYMMDDHHMM
// "YYYY-MM-DDTHH:MM", the JSON lines' form, from twelve digits; and back
// (false for anything else).
std::string DigitsToIso(const std::string& digits);
bool IsoToDigits(const std::string& iso, std::string* digits);

}  // namespace report

#endif  // KOLVANE1_REPORT_FACTS_H
