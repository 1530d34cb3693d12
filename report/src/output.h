// What the report writes: rows (CSV, JSON lines) and the summary (text and
// HTML). Every value here is UTF-8 and comes from desktops, so each format
// escapes it in its own way; none of them can gain markup, structure or a
// spreadsheet formula from a value.
#ifndef KOLVANE1_REPORT_OUTPUT_H
#define KOLVANE1_REPORT_OUTPUT_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "status_record.h"

namespace report {

// One desktop as the outputs show it.
struct Row {
  std::string desktop;
  std::string path;
  const StatusRecord* record = nullptr;
  std::string text[kKeyCount];  // the values in UTF-8
};

void AppendCsvHeader(std::string* out);
void AppendCsvRow(const Row& row, std::string* out);
void AppendJsonRow(const Row& row, std::string* out);

// The RFC 4180 field, and a leading apostrophe on a field that a spreadsheet
// would take for a formula.
std::string CsvField(const std::string& value);
std::string JsonString(const std::string& value);
std::string HtmlText(const std::string& value);
// For the terminal: control characters as \xNN, so no value moves the cursor.
std::string PlainText(const std::string& value);

enum CodeBucket { kCode0, kCode1, kCode2, kCodeNone, kCodeInvalid, kCodeBucketCount };
enum AgeBucket { kUnderDay, kDayToWeek, kWeekToMonth, kMonthTo45, kOver45, kAgeNone, kAgeBucketCount };
enum CheckBucket { kCheckRecent, kCheckStale, kCheckNone, kCheckBucketCount };

// Counts from any number of desktops; its size grows with the number of
// distinct servers and templates, not with the desktops.
struct Tally {
  uint64_t desktops = 0;
  uint64_t withProblems = 0;
  uint64_t problems[kProblemKindCount] = {};  // desktops with that kind
  uint64_t codes[kCodeBucketCount] = {};
  uint64_t ages[kAgeBucketCount] = {};
  uint64_t checks[kCheckBucketCount] = {};
  std::map<std::pair<std::string, std::string>, uint64_t> templates;
  struct Server {
    uint64_t desktops = 0;
    std::map<std::string, uint64_t> mates;
  };
  std::map<std::string, Server> servers;

  // `now` and the stale limit in minutes, as ParseStatusTime counts them.
  void Count(const Row& row, int64_t now, int64_t staleMinutes);
  void Merge(const Tally& other);
};

struct Table {
  std::string title;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int chartColumn = -1;  // the count column drawn as bars in the page
};

std::vector<Table> BuildSummary(const Tally& tally, int staleDays);
std::string RenderText(const std::vector<Table>& tables);
std::string RenderHtml(const std::vector<Table>& tables, const std::string& asOf);

}  // namespace report

#endif  // KOLVANE1_REPORT_OUTPUT_H
