// What the report writes: rows (CSV, JSON lines) and the summary (text and
// HTML). Every value here is UTF-8 and comes from desktops, so each format
// escapes it in its own way; none of them can gain markup, structure or a
// spreadsheet formula from a value. Each format is a file of its own:
// output_csv.cpp, output_csv_excel.cpp, output_jsonl.cpp, output_text.cpp
// (the summary), output_list.cpp (--list), output_html.cpp; the counts are
// in output_tally.cpp and the summary's tables in output_summary.cpp.
#ifndef KOLVANE1_REPORT_OUTPUT_H
#define KOLVANE1_REPORT_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "state.h"
#include "status_record.h"

namespace report {

// One desktop as the outputs show it.
struct Row {
  std::string desktop;
  std::string path;
  // The path's bytes where `path` had to escape some (see EscapedName);
  // empty otherwise.
  std::string pathBytes;
  const StatusRecord* record = nullptr;
  std::string text[kKeyCount];  // the values in UTF-8
  Verdict verdict;
  std::string site;
  // The state in an earlier run: a state's name, "new" for a desktop that
  // run did not have, null without an earlier run.
  const char* previous = nullptr;
  // Since when the desktop has been in its state, in ParseStatusTime's
  // minutes: carried from the earlier run while the state stays, else now.
  int64_t stateSince = -1;
};

// The CSV's two forms: the plain one for programs, and one that a
// spreadsheet opens with its defaults and shows every value as text.
enum CsvForm { kCsvPlain, kCsvSpreadsheet };

void AppendCsvHeader(std::string* out, CsvForm form = kCsvPlain);
void AppendCsvRow(const Row& row, std::string* out, CsvForm form = kCsvPlain);
void AppendJsonRow(const Row& row, std::string* out);

// The RFC 4180 field, and a leading apostrophe on a field that a spreadsheet
// would take for a formula.
std::string CsvField(const std::string& value);
// The same for a spreadsheet: a cell that holds a digit (a spreadsheet would
// make it a number, a date or a time), a formula's first character, or a
// truth value begins with U+2060 WORD JOINER, which shows as nothing and
// keeps the cell text.
std::string SpreadsheetField(const std::string& value);
// Characters (UTF-8 code points) in a text, and the text cut to at most
// `most` of them with an ellipsis as the last one.
size_t CharCount(const std::string& text);
std::string CutToChars(const std::string& text, size_t most);
std::string JsonString(const std::string& value);
std::string HtmlText(const std::string& value);
// For the terminal: control characters as \xNN, so no value moves the cursor.
std::string PlainText(const std::string& value);

enum CodeBucket { kCode0, kCode1, kCode2, kCodeNone, kCodeInvalid, kCodeBucketCount };
enum AgeBucket {
  kUnderDay,
  kDayToWeek,
  kWeekToMonth,
  kMonthTo45,
  kOver45,
  kAgeNone,
  kAgeBucketCount
};
enum CheckBucket { kCheckRecent, kCheckStale, kCheckNone, kCheckBucketCount };

// A desktop in a list: a state's, or one that changed since the earlier run.
struct Listed {
  std::string desktop, site, server, fact;
  bool hasAge = false;
  int64_t ageDays = 0;
  int from = -1, to = -1;  // changes: the earlier and the present state, -1: none
  int64_t since = -1;      // in its state since, minutes; -1: unknown
  int64_t stateDays = 0;   // whole days from `since` to now
};
// Longest in its state first, then oldest survey, desktops without an age
// last, then by name: the order of every list.
bool ListedBefore(const Listed& a, const Listed& b);

// Counts from any number of desktops; its size grows with the number of
// distinct servers, templates and sites, not with the desktops, except for
// the lists asked for and the changes since an earlier run.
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
  uint64_t states[kStateCount] = {};
  std::map<std::string, std::array<uint64_t, kStateCount>> sites;
  // Each state's desktops, the oldest `keep[state]` of them (SIZE_MAX: all).
  size_t keep[kStateCount] = {};
  std::vector<Listed> lists[kStateCount];
  std::vector<Listed> changes;  // with an earlier run: desktops new or of another state

  // `now` and the stale limit in minutes, as ParseStatusTime counts them.
  void Count(const Row& row, int64_t now, int64_t staleMinutes);
  void Merge(const Tally& other);
  // Whatever the lists hold beyond `keep`, dropped; returns nothing
  // but leaves each list sorted.
  void Trim();
};

// What an earlier run said, for the changes since.
struct EarlierCounts {
  bool given = false;
  std::string name;          // its file, as given
  std::string asOf;          // its run's time, YYYYMMDDHHMM; empty: not known
  bool asOfGuessed = false;  // no record: the newest survey in it stands for it
  std::string version;       // empty: it wrote no record
  int staleDays = -1;        // -1: not recorded
  std::string note;          // how its states compare with this run's, when they may not
  uint64_t desktops = 0;
  uint64_t states[kStateCount] = {};
};

struct Table {
  Table() = default;
  Table(std::string title_, std::vector<std::string> header_,
        std::vector<std::vector<std::string>> rows_, int numberColumn_ = -1, int numberColumns_ = 1,
        bool showHeader_ = false)
      : title(std::move(title_)),
        header(std::move(header_)),
        rows(std::move(rows_)),
        numberColumn(numberColumn_),
        numberColumns(numberColumns_),
        showHeader(showHeader_) {}
  std::string title;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int numberColumn = -1;  // the first of the columns of numbers, right-aligned
  int numberColumns = 1;
  bool showHeader = false;  // in the text too, where the columns need names
  std::string note;         // under the table: what it leaves out
  int state = -1;           // a list's state, for its colour in the page
  // A column the text never cuts (a list's desktop names: a name cut is
  // no name to look for); -1: none.
  int wholeColumn = -1;
};

// Everything the text and the page show, in the order the page shows it.
struct Summary {
  std::string asOf;  // "YYYY-MM-DD HH:MM"
  uint64_t desktops = 0;
  uint64_t states[kStateCount] = {};
  EarlierCounts earlier;
  Table stateTable;
  std::vector<Table> changes;  // empty without an earlier run
  Table siteTable;             // no rows without sites
  std::vector<std::pair<std::string, std::array<uint64_t, kStateCount>>> siteCounts;
  std::vector<Table> lists;    // text: the states asked for; page: each needing attention
  std::vector<Table> details;  // problems, codes, ages, surveys, templates, servers
  // With --history: the earlier runs oldest first, then this run; and the
  // same as a table (TrendTable).
  std::vector<TrendRun> trend;
  Table trendTable;
};

// The trend's table: a row per run, the newest `most` of them.
Table TrendTable(const std::vector<TrendRun>& trend, size_t most);

struct SummaryLimits {
  int staleDays = 14;
  bool listed[kStateCount] = {};  // --list: in the text, every desktop of the state
  size_t pageList = 100;          // desktops of a state the page shows before it folds the rest
  size_t pageKeep = 10000;        // desktops of a state the page holds at most
  size_t pageSites = 60;          // sites the page draws
  size_t pageChanges = 200;       // desktops of a move the page shows before it folds the rest
};

Summary BuildSummary(const Tally& tally, const EarlierCounts& earlier, const SummaryLimits& limits,
                     const std::string& asOf);
std::string RenderText(const Summary& summary, const SummaryLimits& limits);
std::string RenderHtml(const Summary& summary, const SummaryLimits& limits);

}  // namespace report

#endif  // KOLVANE1_REPORT_OUTPUT_H
