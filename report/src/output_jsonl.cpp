// The JSON lines: one object per desktop and line, UTF-8.
#include <stdio.h>

#include "facts.h"
#include "output.h"

namespace report {

std::string JsonString(const std::string& value) {
  std::string out = "\"";
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          snprintf(buffer, sizeof buffer, "\\u%04X", c);
          out += buffer;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

void AppendJsonRow(const Row& row, std::string* out) {
  *out += "{\"desktop\":" + JsonString(row.desktop) + ",\"path\":" + JsonString(row.path);
  for (int k = 0; k < kKeyCount; ++k) {
    *out += ",\"";
    *out += kKeyNames[k];
    *out += "\":";
    *out += row.record->present[k] ? JsonString(row.text[k]) : std::string("null");
  }
  *out += ",\"problems\":[";
  bool first = true;
  for (const Problem& p : row.record->problems) {
    if (!first) *out += ',';
    first = false;
    *out += "{\"kind\":" + JsonString(kProblemNames[p.kind]) +
            ",\"detail\":" + JsonString(p.detail) + "}";
  }
  *out += "],\"state\":" + JsonString(kStateNames[row.verdict.state]);
  *out += ",\"age_days\":" + (row.verdict.hasAge ? std::to_string(row.verdict.ageDays) : "null");
  *out += ",\"site\":" + JsonString(row.site);
  *out += ",\"previous_state\":" +
          (row.previous != nullptr ? JsonString(row.previous) : std::string("null"));
  *out += ",\"state_since\":" + (row.stateSince >= 0
                                     ? JsonString(DigitsToIso(MinutesToDigits(row.stateSince)))
                                     : std::string("null"));
  // Only on a line whose path had bytes that are no UTF-8: the bytes in hex.
  if (!row.pathBytes.empty()) {
    static const char kHex[] = "0123456789abcdef";
    *out += ",\"path_bytes\":\"";
    for (char ch : row.pathBytes) {
      const unsigned char c = static_cast<unsigned char>(ch);
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
    *out += '"';
  }
  *out += "}\n";
}

}  // namespace report
