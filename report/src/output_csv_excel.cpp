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

// The most a spreadsheet's cell holds, in UTF-16 units; past it the cell
// is cut without a word.
constexpr size_t kMostCellUnits = 32767;

size_t Utf16Units(const std::string& text) {
  size_t units = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // four bytes: a surrogate pair
  }
  return units;
}

// A value longer than a cell holds, after `prefix`, is cut here, where it
// shows: its end says it was cut, and how long the whole value is, in the
// characters a spreadsheet counts (UTF-16 units).
std::string FitCell(const std::string& prefix, const std::string& value) {
  const std::string field = prefix + value;
  const size_t units = Utf16Units(field);
  if (units <= kMostCellUnits) return field;
  const std::string mark = "\xE2\x80\xA6 [cut: " + std::to_string(Utf16Units(value)) +
                           " characters in all; the whole value is in --csv and --jsonl]";
  const size_t room = kMostCellUnits - Utf16Units(mark);
  size_t used = 0, i = 0;
  while (i < field.size()) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    size_t need = c >= 0xF0 ? 2 : 1;
    if (used + need > room) break;
    used += need;
    i += length;
  }
  return field.substr(0, i) + mark;
}

}  // namespace

std::string SpreadsheetField(const std::string& value) {
  bool risky = value.find_first_of("0123456789") != std::string::npos;
  if (!value.empty() && strchr("=+-@\t\r", value[0]) != nullptr) risky = true;
  std::string lower;
  for (char c : value) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "true" || lower == "false") risky = true;
  std::string field = FitCell(risky ? "\xE2\x81\xA0" : "", value);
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
