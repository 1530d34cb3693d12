// The summary as text, for a terminal or a log.
#include <stdio.h>

#include <algorithm>

#include "output.h"
#include "output_parts.h"

namespace report {

std::string PlainText(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // C1 controls are two bytes in UTF-8 (C2 80 to C2 9F); terminals obey
    // some of them as they do ESC.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      out += Hex(c) + Hex(static_cast<unsigned char>(value[++i]));
    } else if (c < 0x20 || c == 0x7F) {
      out += Hex(c);
    } else {
      out += char(c);
    }
  }
  return out;
}

size_t CharCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string CutToChars(const std::string& text, size_t most) {
  if (most == 0 || CharCount(text) <= most) return text;
  size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == most) break;
  }
  return text.substr(0, i) + "\xE2\x80\xA6";
}

bool IsNumberColumn(const Table& t, size_t c) {
  return t.numberColumn >= 0 && int(c) >= t.numberColumn &&
         int(c) < t.numberColumn + t.numberColumns;
}

namespace {

// Cells are cut to this many characters, but for a table's last column,
// which may run on without pushing another one.
constexpr size_t kTextCell = 40;

}  // namespace

void AppendTextTable(const Table& table, std::string* out) {
  *out += table.title + ":\n";
  if (table.rows.empty()) {
    *out += "  none\n";
    return;
  }
  std::vector<std::vector<std::string>> cells;
  if (table.showHeader) cells.push_back(table.header);
  for (const auto& row : table.rows) cells.push_back(row);
  for (auto& row : cells)
    for (size_t c = 0; c < row.size(); ++c) {
      row[c] = PlainText(row[c]);
      if (c + 1 < row.size() && int(c) != table.wholeColumn) row[c] = CutToChars(row[c], kTextCell);
    }
  std::vector<size_t> width(table.header.size(), 0);
  for (const auto& row : cells)
    for (size_t c = 0; c < row.size() && c < width.size(); ++c)
      width[c] = std::max(width[c], CharCount(row[c]));
  for (const auto& row : cells) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      line += " ";
      bool last = c + 1 == row.size();
      bool number = IsNumberColumn(table, c);
      std::string pad(width[c] - CharCount(row[c]), ' ');
      line += number ? pad + row[c] : row[c] + (last ? "" : pad);
      if (!last) line += " ";
    }
    *out += line + "\n";
  }
  if (!table.note.empty()) *out += "  (" + table.note + ")\n";
}

std::string RenderText(const Summary& s, const SummaryLimits& limits) {
  std::string out;
  AppendTextTable(s.stateTable, &out);
  for (const Table& t : s.changes) AppendTextTable(t, &out);
  if (!s.trendTable.rows.empty()) AppendTextTable(s.trendTable, &out);
  if (!s.siteTable.rows.empty()) AppendTextTable(s.siteTable, &out);
  AppendListedText(s, limits, &out);
  for (const Table& t : s.details) AppendTextTable(t, &out);
  return out;
}

}  // namespace report
