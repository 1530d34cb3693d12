// The CSV for a spreadsheet: opened with a spreadsheet's defaults, every
// value shows as text and none runs as a formula.
#include <string.h>

#include "output.h"
#include "output_parts.h"

namespace report {

namespace {

bool IsTime(Key key) { return key == kLastReplication || key == kLastReplicationCheck; }

// "YYYY-MM-DDTHH:MM" for a valid time, the value as it is otherwise.
std::string IsoTime(const std::string& value) {
  int64_t minutes;
  if (!ParseStatusTime(value, &minutes)) return value;
  return value.substr(0, 4) + "-" + value.substr(4, 2) + "-" + value.substr(6, 2) + "T" +
         value.substr(8, 2) + ":" + value.substr(10, 2);
}

}  // namespace

std::string SpreadsheetField(const std::string& value) {
  bool risky = value.find_first_of("0123456789") != std::string::npos;
  if (!value.empty() && strchr("=+-@\t\r", value[0]) != nullptr) risky = true;
  std::string lower;
  for (char c : value) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "true" || lower == "false") risky = true;
  std::string field = risky ? "\xE2\x81\xA0" + value : value;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string SpreadsheetCell(Key key, const std::string& value) {
  return SpreadsheetField(IsTime(key) ? IsoTime(value) : value);
}

}  // namespace report
