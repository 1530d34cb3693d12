#include "output.h"

#include <stdio.h>

#include <algorithm>

namespace report {

namespace {

const char kNone[] = "(none)";
const char kEmpty[] = "(empty)";

std::string Shown(const std::string& value) { return value.empty() ? std::string(kEmpty) : value; }

std::string Hex(unsigned char c) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, "\\x%02X", c);
  return buffer;
}

std::string Number(uint64_t n) { return std::to_string(n); }

}  // namespace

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

std::string JsonString(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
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

std::string HtmlText(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += Hex(c);
        else out += char(c);
    }
  }
  return out;
}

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

}  // namespace

void AppendCsvHeader(std::string* out) {
  *out += "desktop,path";
  for (const char* name : kKeyNames) {
    *out += ',';
    *out += name;
  }
  *out += ",problems\r\n";
}

void AppendCsvRow(const Row& row, std::string* out) {
  *out += CsvField(row.desktop);
  *out += ',';
  *out += CsvField(row.path);
  for (int k = 0; k < kKeyCount; ++k) {
    *out += ',';
    *out += CsvField(row.text[k]);
  }
  *out += ',';
  *out += CsvField(ProblemText(*row.record));
  *out += "\r\n";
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
    *out += "{\"kind\":" + JsonString(kProblemNames[p.kind]) + ",\"detail\":" +
            JsonString(p.detail) + "}";
  }
  *out += "]}\n";
}

void Tally::Count(const Row& row, int64_t now, int64_t staleMinutes) {
  const StatusRecord& r = *row.record;
  ++desktops;
  if (!r.problems.empty()) ++withProblems;
  bool seen[kProblemKindCount] = {};
  for (const Problem& p : r.problems) seen[p.kind] = true;
  for (int k = 0; k < kProblemKindCount; ++k) problems[k] += seen[k] ? 1 : 0;

  const std::string& code = r.value[kUsingLocalReplica];
  if (!r.present[kUsingLocalReplica]) ++codes[kCodeNone];
  else if (code == "0") ++codes[kCode0];
  else if (code == "1") ++codes[kCode1];
  else if (code == "2") ++codes[kCode2];
  else ++codes[kCodeInvalid];

  int64_t when;
  if (r.present[kLastReplication] && ParseStatusTime(r.value[kLastReplication], &when)) {
    int64_t age = now - when;
    const int64_t day = 24 * 60;
    if (age < day) ++ages[kUnderDay];
    else if (age < 7 * day) ++ages[kDayToWeek];
    else if (age < 30 * day) ++ages[kWeekToMonth];
    else if (age < 45 * day) ++ages[kMonthTo45];
    else ++ages[kOver45];
  } else {
    ++ages[kAgeNone];
  }

  if (r.present[kLastReplicationCheck] && ParseStatusTime(r.value[kLastReplicationCheck], &when))
    ++checks[now - when > staleMinutes ? kCheckStale : kCheckRecent];
  else
    ++checks[kCheckNone];

  if (r.present[kUsingLocalReplica] || r.present[kTemplateName] || r.present[kTemplateVersion]) {
    std::string name = r.present[kTemplateName] ? Shown(row.text[kTemplateName]) : kNone;
    std::string version = r.present[kTemplateVersion] ? Shown(row.text[kTemplateVersion]) : kNone;
    ++templates[{name, version}];
  }

  if (r.present[kMailServer]) {
    Server& server = servers[Shown(row.text[kMailServer])];
    ++server.desktops;
    const std::string& list = row.text[kClusterServers];
    size_t from = 0;
    while (r.present[kClusterServers] && from <= list.size()) {
      size_t to = list.find(';', from);
      if (to == std::string::npos) to = list.size();
      if (to > from) ++server.mates[list.substr(from, to - from)];
      from = to + 1;
    }
  }
}

void Tally::Merge(const Tally& o) {
  desktops += o.desktops;
  withProblems += o.withProblems;
  for (int k = 0; k < kProblemKindCount; ++k) problems[k] += o.problems[k];
  for (int k = 0; k < kCodeBucketCount; ++k) codes[k] += o.codes[k];
  for (int k = 0; k < kAgeBucketCount; ++k) ages[k] += o.ages[k];
  for (int k = 0; k < kCheckBucketCount; ++k) checks[k] += o.checks[k];
  for (const auto& t : o.templates) templates[t.first] += t.second;
  for (const auto& s : o.servers) {
    Server& mine = servers[s.first];
    mine.desktops += s.second.desktops;
    for (const auto& m : s.second.mates) mine.mates[m.first] += m.second;
  }
}

std::vector<Table> BuildSummary(const Tally& t, int staleDays) {
  std::vector<Table> tables;
  tables.push_back({"Desktops", {"", "desktops"},
                    {{"read", Number(t.desktops)},
                     {"with problems", Number(t.withProblems)},
                     {"without problems", Number(t.desktops - t.withProblems)}},
                    1});

  Table problems{"Problems by kind", {"kind", "desktops"}, {}, 1};
  for (int k = 0; k < kProblemKindCount; ++k)
    if (t.problems[k] != 0) problems.rows.push_back({kProblemNames[k], Number(t.problems[k])});
  tables.push_back(problems);

  tables.push_back({"UsingLocalReplica", {"code", "desktops"},
                    {{"1 (replicated within 30 days)", Number(t.codes[kCode1])},
                     {"2 (replicated 30 to 45 days ago)", Number(t.codes[kCode2])},
                     {"0 (no replica, or older than 45 days)", Number(t.codes[kCode0])},
                     {"no value", Number(t.codes[kCodeNone])},
                     {"invalid value", Number(t.codes[kCodeInvalid])}},
                    1});

  tables.push_back({"Last replication", {"age", "desktops"},
                    {{"under 1 day", Number(t.ages[kUnderDay])},
                     {"1 to 7 days", Number(t.ages[kDayToWeek])},
                     {"7 to 30 days", Number(t.ages[kWeekToMonth])},
                     {"30 to 45 days", Number(t.ages[kMonthTo45])},
                     {"over 45 days", Number(t.ages[kOver45])},
                     {"none", Number(t.ages[kAgeNone])}},
                    1});

  const std::string days = std::to_string(staleDays);
  tables.push_back({"Last survey (LastReplicationCheck)", {"", "desktops"},
                    {{"within " + days + " days", Number(t.checks[kCheckRecent])},
                     {"older than " + days + " days", Number(t.checks[kCheckStale])},
                     {"none", Number(t.checks[kCheckNone])}},
                    1});

  Table templates{"Templates", {"name", "version", "desktops"}, {}, 2};
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted(
      t.templates.begin(), t.templates.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& e : sorted)
    templates.rows.push_back({e.first.first, e.first.second, Number(e.second)});
  tables.push_back(templates);

  Table servers{"Mail servers", {"server", "desktops", "cluster mates (desktops)"}, {}, 1};
  std::vector<std::pair<std::string, const Tally::Server*>> byCount;
  for (const auto& s : t.servers) byCount.push_back({s.first, &s.second});
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.second->desktops > b.second->desktops; });
  for (const auto& s : byCount) {
    std::string mates;
    for (const auto& m : s.second->mates) {
      if (!mates.empty()) mates += ", ";
      mates += m.first + " (" + Number(m.second) + ")";
    }
    servers.rows.push_back({s.first, Number(s.second->desktops), mates.empty() ? kNone : mates});
  }
  tables.push_back(servers);
  return tables;
}

std::string RenderText(const std::vector<Table>& tables) {
  std::string out;
  for (const Table& table : tables) {
    out += table.title + ":\n";
    if (table.rows.empty()) {
      out += "  none\n";
      continue;
    }
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : table.rows) {
      std::vector<std::string> shown;
      for (const auto& cell : row) shown.push_back(PlainText(cell));
      cells.push_back(shown);
    }
    std::vector<size_t> width(table.header.size(), 0);
    for (const auto& row : cells)
      for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : cells) {
      std::string line = " ";
      for (size_t c = 0; c < row.size(); ++c) {
        line += " ";
        bool last = c + 1 == row.size();
        bool number = int(c) == table.chartColumn;
        std::string pad(width[c] - row[c].size(), ' ');
        line += number ? pad + row[c] : row[c] + (last ? "" : pad);
        if (!last) line += " ";
      }
      out += line + "\n";
    }
  }
  return out;
}

namespace {

// A horizontal bar per row, as wide as its share of the largest count.
std::string BarChart(const Table& table) {
  uint64_t most = 0;
  for (const auto& row : table.rows) most = std::max<uint64_t>(most, std::stoull(row[size_t(table.chartColumn)]));
  const int barWidth = 300, rowHeight = 22, labelWidth = 260;
  int height = rowHeight * int(table.rows.size()) + 4;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                    std::to_string(labelWidth + barWidth + 80) + "\" height=\"" +
                    std::to_string(height) + "\">";
  int y = 2;
  for (const auto& row : table.rows) {
    uint64_t count = std::stoull(row[size_t(table.chartColumn)]);
    int w = most == 0 ? 0 : int(double(count) * barWidth / double(most));
    std::string label = HtmlText(row[0]);
    svg += "<text x=\"0\" y=\"" + std::to_string(y + 15) + "\" font-size=\"13\">" + label + "</text>";
    svg += "<rect x=\"" + std::to_string(labelWidth) + "\" y=\"" + std::to_string(y + 3) +
           "\" width=\"" + std::to_string(w) + "\" height=\"16\" fill=\"#3b73b9\"/>";
    svg += "<text x=\"" + std::to_string(labelWidth + w + 6) + "\" y=\"" + std::to_string(y + 15) +
           "\" font-size=\"13\">" + std::to_string(count) + "</text>";
    y += rowHeight;
  }
  svg += "</svg>";
  return svg;
}

}  // namespace

std::string RenderHtml(const std::vector<Table>& tables, const std::string& asOf) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Mail replication report</title>\n<style>\n"
      "body{font-family:sans-serif;margin:2em;color:#222}\n"
      "table{border-collapse:collapse;margin:.5em 0 1em}\n"
      "th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}\n"
      "td.n{text-align:right}\nsvg text{font-family:sans-serif}\n"
      "</style>\n</head>\n<body>\n<h1>Mail replication report</h1>\n<p>As of " +
      HtmlText(asOf) + ".</p>\n";
  for (const Table& table : tables) {
    out += "<h2>" + HtmlText(table.title) + "</h2>\n";
    if (table.rows.empty()) {
      out += "<p>none</p>\n";
      continue;
    }
    if (table.chartColumn >= 0 && table.header.size() == 2) out += BarChart(table) + "\n";
    out += "<table>\n<tr>";
    for (const auto& h : table.header) out += "<th>" + HtmlText(h) + "</th>";
    out += "</tr>\n";
    for (const auto& row : table.rows) {
      out += "<tr>";
      for (size_t c = 0; c < row.size(); ++c)
        out += (int(c) == table.chartColumn ? "<td class=\"n\">" : "<td>") + HtmlText(row[c]) + "</td>";
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace report
