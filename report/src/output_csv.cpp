// The CSV: one row per desktop, RFC 4180, in UTF-8. The columns are the
// same in the plain form and the spreadsheet's; output_csv_excel.cpp holds
// what the spreadsheet's form does to a value.
#include "output.h"
#include "output_parts.h"

namespace report {

std::string CsvField(const std::string& value) {
  std::string field = value;
  if (!field.empty()) {
    char first = field[0];
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
        first == '\r')
      field.insert(field.begin(), '\'');
  }
  if (field.find_first_of(",\"\r\n") == std::string::npos && field == value) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

namespace {

std::string ProblemText(const StatusRecord& record) {
  std::string text;
  for (const Problem& p : record.problems) {
    if (!text.empty()) text += "; ";
    text += kProblemNames[p.kind];
    text += ": ";
    text += p.detail;
  }
  return text;
}

// The extra columns after the keys and the problems, at the end so that a
// reader of the earlier columns keeps working.
const char* const kExtraColumns[] = {"state", "age_days", "site", "previous_state"};

}  // namespace

void AppendCsvHeader(std::string* out, CsvForm form) {
  if (form == kCsvSpreadsheet) *out += "\xEF\xBB\xBF";
  *out += "desktop,path";
  for (const char* name : kKeyNames) {
    *out += ',';
    *out += name;
  }
  *out += ",problems";
  for (const char* name : kExtraColumns) {
    *out += ',';
    *out += name;
  }
  *out += "\r\n";
}

void AppendCsvRow(const Row& row, std::string* out, CsvForm form) {
  auto field = [&](const std::string& value) {
    *out += form == kCsvSpreadsheet ? SpreadsheetField(value) : CsvField(value);
  };
  field(row.desktop);
  *out += ',';
  field(row.path);
  for (int k = 0; k < kKeyCount; ++k) {
    *out += ',';
    if (form == kCsvSpreadsheet) *out += SpreadsheetCell(Key(k), row.text[k]);
    else field(row.text[k]);
  }
  *out += ',';
  field(ProblemText(*row.record));
  *out += ',';
  *out += kStateNames[row.verdict.state];
  *out += ',';
  // A number is meant as one here, in both forms: the spreadsheet may sort by it.
  if (row.verdict.hasAge) *out += std::to_string(row.verdict.ageDays);
  *out += ',';
  field(row.site);
  *out += ',';
  if (row.previous != nullptr) *out += row.previous;
  *out += "\r\n";
}

}  // namespace report
