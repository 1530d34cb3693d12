// What the output files share among themselves and show nobody else: the
// small forms of numbers and cells, and the pieces one format takes from
// another's file.
#ifndef KOLVANE1_REPORT_OUTPUT_PARTS_H
#define KOLVANE1_REPORT_OUTPUT_PARTS_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "output.h"

namespace report {

inline constexpr char kNone[] = "(none)";
inline constexpr char kEmpty[] = "(empty)";

inline std::string Shown(const std::string& value) {
  return value.empty() ? std::string(kEmpty) : value;
}

inline std::string Hex(unsigned char c) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, "\\x%02X", c);
  return buffer;
}

inline std::string Number(uint64_t n) { return std::to_string(n); }

// An empty cell would leave a gap that reads as two columns run together.
inline std::string Dash(const std::string& value) { return value.empty() ? "-" : value; }

inline std::string Age(const Listed& l) { return l.hasAge ? Number(uint64_t(l.ageDays)) : "-"; }

// A share in whole percent (output_summary.cpp).
std::string Percent(uint64_t part, uint64_t whole);

// The spreadsheet's form of a cell of key `key` (output_csv_excel.cpp).
std::string SpreadsheetCell(Key key, const std::string& value);

// The tables of the summary's parts (output_summary.cpp, output_list.cpp).
std::vector<Table> DetailTables(const Tally& t, int staleDays);
std::vector<Table> ChangeTables(const Tally& t, const EarlierCounts& earlier);
std::vector<Table> StateLists(const Tally& t);

// The text's tables (output_text.cpp), and the lists --list asks for in it
// (output_list.cpp).
bool IsNumberColumn(const Table& t, size_t c);
void AppendTextTable(const Table& table, std::string* out);
void AppendListedText(const Summary& s, const SummaryLimits& limits, std::string* out);

}  // namespace report

#endif  // KOLVANE1_REPORT_OUTPUT_PARTS_H
