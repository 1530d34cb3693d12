#include "output.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "facts.h"

namespace report {

namespace {

// Two different cases: kNone stands for a key that is absent, kEmpty for a key that is present
// without a value.
const char kNone[] = "(none)";
const char kEmpty[] = "(empty)";

std::string Shown(const std::string& value) { return value.empty() ? std::string(kEmpty) : value; }

// Takes an unsigned char so that a byte such as 0xC2 prints as \xC2; a negative char would be
// widened to eight hex digits and overrun the four characters expected.
std::string Hex(unsigned char c) {
  char buffer[8];
  snprintf(buffer, sizeof buffer, "\\x%02X", c);
  return buffer;
}

std::string Number(uint64_t n) { return std::to_string(n); }

}  // namespace

// Puts an apostrophe before a value whose first character could start a formula in a spreadsheet,
// then quotes where needed. So =A1 becomes "'=A1" with its quotes, a,b is only quoted, and StdMail
// stays bare.
std::string CsvField(const std::string& value) {
  std::string field = value;
  if (!field.empty()) {
    char first = field[0];
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
        first == '\r')
      field.insert(field.begin(), '\'');
  }
  // A field that got the apostrophe differs from value, so it is quoted even when it holds no
  // comma, quote or line break.
  if (field.find_first_of(",\"\r\n") == std::string::npos && field == value) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Bytes from 0x80 up pass unchanged, so the result is valid JSON only if the value is already
// valid UTF-8.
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

// Escapes both kinds of quote as well, so the result fits inside a quoted attribute and not just
// between tags. Control characters show as text, such as \x1B.
std::string HtmlText(const std::string& value) {
  std::string out;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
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

// Makes control characters visible, so that a value cannot start a new line or steer the terminal:
// a line feed becomes the four characters \x0A. The text grows, so any width must be measured
// after this call.
std::string PlainText(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // C1 controls are two bytes in UTF-8 (C2 80 to C2 9F); terminals obey
    // some of them as they do ESC.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // The increment consumes the second byte of the pair. The first is a copy in c, so it does
      // not matter which Hex call runs first.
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

// Joins the problems as "kind: detail; kind: detail", and gives an empty string when there are
// none.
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

namespace {

// The extra columns after the keys and the problems, at the end so that a
// reader of the earlier columns keeps working.
const char* const kExtraColumns[] = {"state", "age_days", "site", "previous_state"};

bool IsTime(Key key) { return key == kLastReplication || key == kLastReplicationCheck; }

// "YYYY-MM-DDTHH:MM" for a valid time, the value as it is otherwise.
std::string IsoTime(const std::string& value) {
  int64_t minutes;
  // The parse serves only as a check; the result is cut from the text at fixed places, so
  // 202503070900 becomes 2025-03-07T09:00.
  if (!ParseStatusTime(value, &minutes)) return value;
  return value.substr(0, 4) + "-" + value.substr(4, 2) + "-" + value.substr(6, 2) + "T" +
         value.substr(8, 2) + ":" + value.substr(10, 2);
}

}  // namespace

// Puts an invisible word joiner, U+2060, before a value that a spreadsheet could turn into a
// number, a date, a formula or a truth value. Any digit is enough: 9.0.1 gets it, StdMail does
// not. The cell then no longer equals the value byte for byte, which is why the plain CSV form
// uses CsvField instead.
std::string SpreadsheetField(const std::string& value) {
  bool risky = value.find_first_of("0123456789") != std::string::npos;
  // The empty test has to come first: strchr also finds the terminating null, so an empty value
  // would count as risky.
  if (!value.empty() && strchr("=+-@\t\r", value[0]) != nullptr) risky = true;
  std::string lower;
  // Folds only A to Z, so the bytes of longer UTF-8 characters stay as they are and the locale
  // plays no part.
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

// Counts the bytes that do not continue a UTF-8 character, so a letter stored in two bytes counts
// once. These are code points, not screen columns.
size_t CharCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Returns at most `most` characters with the ellipsis included: "abcdef" cut to 4 gives "abc" and
// the ellipsis. A limit of 0 means no limit.
std::string CutToChars(const std::string& text, size_t most) {
  if (most == 0 || CharCount(text) <= most) return text;
  size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Stops on the first byte of character number `most`, so the cut falls between characters and
    // leaves one place for the ellipsis.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == most) break;
  }
  return text.substr(0, i) + "\xE2\x80\xA6";
}

// The column order here must match the order in which AppendCsvRow writes its cells. The
// spreadsheet form starts with a byte order mark, by which spreadsheet programs recognise UTF-8;
// it belongs at the start of the file only.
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

// Writes the cells in the order of AppendCsvHeader, so a column added to one must be added to the
// other. The row's record must not be null.
void AppendCsvRow(const Row& row, std::string* out, CsvForm form) {
  auto field = [&](const std::string& value) {
    *out += form == kCsvSpreadsheet ? SpreadsheetField(value) : CsvField(value);
  };
  field(row.desktop);
  *out += ',';
  field(row.path);
  for (int k = 0; k < kKeyCount; ++k) {
    *out += ',';
    // Only the spreadsheet form reshapes times; the plain form keeps the twelve digits as they
    // were read.
    field(form == kCsvSpreadsheet && IsTime(Key(k)) ? IsoTime(row.text[k]) : row.text[k]);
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
  *out += "}\n";
}

bool ListedBefore(const Listed& a, const Listed& b) {
  if (a.since != b.since)
    return (a.since < 0 ? INT64_MAX : a.since) < (b.since < 0 ? INT64_MAX : b.since);
  if (a.hasAge != b.hasAge) return a.hasAge;
  if (a.hasAge && a.ageDays != b.ageDays) return a.ageDays > b.ageDays;
  return a.desktop < b.desktop;
}

void Tally::Count(const Row& row, int64_t now, int64_t staleMinutes) {
  const StatusRecord& r = *row.record;
  ++desktops;
  const State state = row.verdict.state;
  ++states[state];
  if (!row.site.empty()) {
    auto it = sites.find(row.site);
    if (it == sites.end()) it = sites.emplace(row.site, std::array<uint64_t, kStateCount>{}).first;
    ++it->second[state];
  }
  const bool changed = row.previous != nullptr && strcmp(row.previous, kStateNames[state]) != 0;
  if (keep[state] != 0 || changed) {
    Listed l;
    l.desktop = row.desktop;
    l.site = row.site;
    if (r.present[kMailServer]) l.server = row.text[kMailServer];
    l.fact = FactOf(r, row.text, row.verdict);
    l.hasAge = row.verdict.hasAge;
    l.ageDays = row.verdict.ageDays;
    l.since = row.stateSince;
    l.to = state;
    if (changed) {
      State from;
      l.from = ParseStateName(row.previous, &from) ? int(from) : -1;
      changes.push_back(l);
    }
    if (keep[state] != 0) {
      lists[state].push_back(std::move(l));
      // Trimmed now and then, so that a capped list stays near its cap.
      if (keep[state] != SIZE_MAX && lists[state].size() >= 2 * keep[state] + 64) Trim();
    }
  }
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
  else ++checks[kCheckNone];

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

// Cuts each capped list to the entries that ListedBefore ranks first, then sorts it. An entry
// dropped here already has keep others ahead of it, so rows that come later cannot bring it back
// into the final list; that is why trimming early is harmless.
void Tally::Trim() {
  for (int s = 0; s < kStateCount; ++s) {
    std::vector<Listed>& list = lists[s];
    if (keep[s] != SIZE_MAX && list.size() > keep[s]) {
      // Moves the first keep entries to the front without ordering them, so the full sort below
      // handles only those that stay.
      std::nth_element(list.begin(), list.begin() + ptrdiff_t(keep[s]), list.end(), ListedBefore);
      list.resize(keep[s]);
    }
    std::sort(list.begin(), list.end(), ListedBefore);
  }
}

// Adds the counts of another tally. Each side's trimmed list already holds its own first entries,
// so with equal caps the joined and trimmed list is the same as if one tally had counted all the
// rows.
void Tally::Merge(const Tally& o) {
  desktops += o.desktops;
  for (int s = 0; s < kStateCount; ++s) {
    states[s] += o.states[s];
    // The larger cap wins, so a fresh tally whose caps are 0 takes over those of the first one
    // merged into it.
    keep[s] = std::max(keep[s], o.keep[s]);
    lists[s].insert(lists[s].end(), o.lists[s].begin(), o.lists[s].end());
  }
  for (const auto& site : o.sites) {
    auto it = sites.find(site.first);
    if (it == sites.end())
      it = sites.emplace(site.first, std::array<uint64_t, kStateCount>{}).first;
    for (size_t s = 0; s < kStateCount; ++s) it->second[s] += site.second[s];
  }
  changes.insert(changes.end(), o.changes.begin(), o.changes.end());
  // Has to follow the joining of the lists, which puts one sorted run behind another. The changes
  // are not capped; BuildSummary sorts them.
  Trim();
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

namespace {

// Rounds to whole percents but keeps the two ends honest: 1 of 400 is 0.25 and shows as <1%, 399
// of 400 is 99.75 and shows as >99%. A whole of 0 gives 0% without dividing.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0%";
  char text[16];
  double share = 100.0 * double(part) / double(whole);
  // A share that is not zero never shows as 0%, nor one short of all as 100%.
  if (part != 0 && share < 0.5) return "<1%";
  if (part != whole && share > 99.5) return ">99%";
  snprintf(text, sizeof text, "%.0f%%", share);
  return text;
}

// An empty cell would leave a gap that reads as two columns run together.
std::string Dash(const std::string& value) { return value.empty() ? "-" : value; }

// Adds a plus sign to positive numbers only; the minus sign comes from the conversion, and 0 stays
// bare.
std::string Signed(int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

std::string Age(const Listed& l) { return l.hasAge ? Number(uint64_t(l.ageDays)) : "-"; }

// Builds the tables that depend neither on an earlier run nor on the lists of desktops. RenderHtml
// finds "Templates" and "Mail servers" by their titles, so a title changed here must be changed
// there too.
std::vector<Table> DetailTables(const Tally& t, int staleDays) {
  std::vector<Table> tables;
  tables.push_back({"Desktops",
                    {"", "desktops"},
                    {{"read", Number(t.desktops)},
                     {"with problems", Number(t.withProblems)},
                     {"without problems", Number(t.desktops - t.withProblems)}},
                    1});

  // Kinds that did not occur get no row, so this table can be empty; both renderers then print
  // "none".
  Table problems{"Problems by kind", {"kind", "desktops"}, {}, 1};
  for (int k = 0; k < kProblemKindCount; ++k)
    if (t.problems[k] != 0) problems.rows.push_back({kProblemNames[k], Number(t.problems[k])});
  tables.push_back(problems);

  tables.push_back({"UsingLocalReplica",
                    {"code", "desktops"},
                    {{"1 (replicated within 30 days)", Number(t.codes[kCode1])},
                     {"2 (replicated 30 to 45 days ago)", Number(t.codes[kCode2])},
                     {"0 (no replica, or older than 45 days)", Number(t.codes[kCode0])},
                     {"no value", Number(t.codes[kCodeNone])},
                     {"invalid value", Number(t.codes[kCodeInvalid])}},
                    1});

  tables.push_back({"Last replication",
                    {"age", "desktops"},
                    {{"under 1 day", Number(t.ages[kUnderDay])},
                     {"1 to 7 days", Number(t.ages[kDayToWeek])},
                     {"7 to 30 days", Number(t.ages[kWeekToMonth])},
                     {"30 to 45 days", Number(t.ages[kMonthTo45])},
                     {"over 45 days", Number(t.ages[kOver45])},
                     {"none", Number(t.ages[kAgeNone])}},
                    1});

  const std::string days = std::to_string(staleDays);
  tables.push_back({"Last survey (LastReplicationCheck)",
                    {"", "desktops"},
                    {{"within " + days + " days", Number(t.checks[kCheckRecent])},
                     {"older than " + days + " days", Number(t.checks[kCheckStale])},
                     {"none", Number(t.checks[kCheckNone])}},
                    1});

  Table templates{"Templates", {"name", "version", "desktops"}, {}, 2};
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted(t.templates.begin(),
                                                                               t.templates.end());
  // Most desktops first; the stable sort leaves equal counts in the order the map gave them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& e : sorted)
    templates.rows.push_back({e.first.first, e.first.second, Number(e.second)});
  tables.push_back(templates);

  Table servers{"Mail servers", {"server", "desktops", "cluster mates (desktops)"}, {}, 1};
  // Holds pointers into the tally's map, which spares copying the cluster mates. They stay valid
  // because the tally is not changed here.
  std::vector<std::pair<std::string, const Tally::Server*>> byCount;
  for (const auto& s : t.servers) byCount.push_back({s.first, &s.second});
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) {
    return a.second->desktops > b.second->desktops;
  });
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

}  // namespace

Summary BuildSummary(const Tally& t, const EarlierCounts& earlier, const SummaryLimits& limits,
                     const std::string& asOf) {
  Summary s;
  s.asOf = asOf;
  s.desktops = t.desktops;
  for (int k = 0; k < kStateCount; ++k) s.states[k] = t.states[k];
  s.earlier = earlier;

  s.stateTable = {"States", {"state", "desktops", "share"}, {}, 1, 2};
  for (int k = 0; k < kStateCount; ++k)
    s.stateTable.rows.push_back(
        {kStateNames[k], Number(t.states[k]), Percent(t.states[k], t.desktops)});

  if (earlier.given) {
    uint64_t entered[kStateCount] = {}, left[kStateCount] = {}, appeared = 0, gone = 0;
    for (const Listed& c : t.changes) {
      if (c.to >= 0) ++entered[c.to];
      if (c.from >= 0) ++left[c.from];
      if (c.from < 0) ++appeared;
      if (c.to < 0) ++gone;
    }
    // "since 2026-12-17 09:00 (last-week.jsonl)": the run's time, and the file.
    const std::string when = earlier.asOf.empty()  ? ""
                             : earlier.asOfGuessed ? "about " + ShownTime(earlier.asOf) + " "
                                                   : ShownTime(earlier.asOf) + " ";
    Table counts{"Changes since " + (when.empty() ? earlier.name : when + "(" + earlier.name + ")"),
                 {"state", "earlier", "now", "change", "entered", "left"},
                 {},
                 1,
                 5,
                 true};
    for (int k = 0; k < kStateCount; ++k)
      counts.rows.push_back({kStateNames[k], Number(earlier.states[k]), Number(t.states[k]),
                             Signed(int64_t(t.states[k]) - int64_t(earlier.states[k])),
                             Number(entered[k]), Number(left[k])});
    counts.rows.push_back({"all desktops", Number(earlier.desktops), Number(t.desktops),
                           Signed(int64_t(t.desktops) - int64_t(earlier.desktops)),
                           Number(appeared) + " new", Number(gone) + " gone"});
    counts.note = earlier.note;
    s.changes.push_back(counts);

    std::vector<Listed> changed = t.changes;
    // Grouped by where they went, the states needing attention first.
    std::sort(changed.begin(), changed.end(), [](const Listed& a, const Listed& b) {
      int ta = a.to < 0 ? kStateCount : a.to, tb = b.to < 0 ? kStateCount : b.to;
      if (ta != tb) return ta < tb;
      return ListedBefore(a, b);
    });
    Table desktops{"Desktops that changed",
                   {"desktop", "site", "earlier", "now", "server", "fact"},
                   {},
                   -1,
                   0,
                   true};
    for (const Listed& c : changed)
      desktops.rows.push_back({c.desktop, Dash(c.site), c.from < 0 ? "(new)" : kStateNames[c.from],
                               c.to < 0 ? "(gone)" : kStateNames[c.to], Dash(c.server), c.fact});
    s.changes.push_back(desktops);
  }

  std::vector<std::pair<std::string, std::array<uint64_t, kStateCount>>> sites(t.sites.begin(),
                                                                               t.sites.end());
  // The sites with the most desktops needing attention first.
  auto attention = [](const std::array<uint64_t, kStateCount>& c) {
    uint64_t n = 0;
    for (int k = 0; k < kStateCount; ++k) n += NeedsAttention(k) ? c[size_t(k)] : 0;
    return n;
  };
  std::stable_sort(sites.begin(), sites.end(), [&](const auto& a, const auto& b) {
    return attention(a.second) > attention(b.second);
  });
  s.siteCounts = sites;
  s.siteTable = {"Sites", {"site", "desktops"}, {}, 1, 1 + kStateCount, true};
  for (int k = 0; k < kStateCount; ++k) s.siteTable.header.push_back(kStateNames[k]);
  for (const auto& site : sites) {
    uint64_t all = 0;
    for (uint64_t n : site.second) all += n;
    std::vector<std::string> row{site.first, Number(all)};
    for (uint64_t n : site.second) row.push_back(Number(n));
    s.siteTable.rows.push_back(row);
  }

  for (int k = 0; k < kStateCount; ++k) {
    Table list{"Desktops in state " + std::string(kStateNames[k]),
               {"desktop", "site", "server", "survey age (days)", "fact"},
               {},
               3,
               1,
               true};
    list.state = k;
    for (const Listed& l : t.lists[k])
      list.rows.push_back({l.desktop, Dash(l.site), Dash(l.server), Age(l), l.fact});
    s.lists.push_back(list);
  }
  s.details = DetailTables(t, limits.staleDays);
  return s;
}

namespace {

// numberColumn is the first column with numbers and numberColumns how many there are: 1 and 2 mean
// columns 1 and 2. A negative start means the table has none.
bool IsNumberColumn(const Table& t, size_t c) {
  return t.numberColumn >= 0 && int(c) >= t.numberColumn &&
         int(c) < t.numberColumn + t.numberColumns;
}

// Cells are cut to this many characters, but for a table's last column,
// which may run on without pushing another one.
constexpr size_t kTextCell = 40;

// Works in passes: clean and cut every cell, measure the columns, then write. A row must not have
// more cells than the header, even where the header is not shown, because the widths are sized by
// the header.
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
      // Cleaning comes before cutting and measuring, since it can make a cell longer: one line
      // feed turns into four characters.
      row[c] = PlainText(row[c]);
      if (c + 1 < row.size()) row[c] = CutToChars(row[c], kTextCell);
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
      // The difference cannot go below zero, because the width is the largest count among these
      // same cells.
      std::string pad(width[c] - CharCount(row[c]), ' ');
      // Numbers are padded on the left and text on the right; text in the last column gets no
      // padding.
      line += number ? pad + row[c] : row[c] + (last ? "" : pad);
      if (!last) line += " ";
    }
    *out += line + "\n";
  }
  if (!table.note.empty()) *out += "  (" + table.note + ")\n";
}

}  // namespace

// Sets the order of the text report. The site table is left out when no desktop has a site, and a
// state's list appears only if the limits ask for it.
std::string RenderText(const Summary& s, const SummaryLimits& limits) {
  std::string out;
  AppendTextTable(s.stateTable, &out);
  for (const Table& t : s.changes) AppendTextTable(t, &out);
  if (!s.siteTable.rows.empty()) AppendTextTable(s.siteTable, &out);
  for (const Table& t : s.lists)
    if (limits.listed[t.state]) AppendTextTable(t, &out);
  for (const Table& t : s.details) AppendTextTable(t, &out);
  return out;
}

namespace {

// One bar of shares, stretched to whatever width the page gives it; it
// holds no text, so the stretching distorts nothing, and each piece names
// its state and count for a pointer that rests on it.
std::string ShareBar(const uint64_t counts[kStateCount], const char* cssClass) {
  uint64_t all = 0;
  for (int k = 0; k < kStateCount; ++k) all += counts[k];
  std::string svg = "<svg class=\"" + std::string(cssClass) +
                    "\" viewBox=\"0 0 1000 10\" preserveAspectRatio=\"none\" role=\"img\" "
                    "xmlns=\"http://www.w3.org/2000/svg\">";
  // With nothing to share out, a plain grey bar is drawn, and the division by the total below is
  // never reached.
  if (all == 0) return svg + "<rect width=\"1000\" height=\"10\" fill=\"#eee\"/></svg>";
  double x = 0;
  // Healthy first from the left, the rest in the order of the states.
  int order[kStateCount];
  order[0] = kHealthy;
  // Starts at place 1 and steps over the healthy state, so each state appears exactly once.
  for (int k = 0, n = 1; k < kStateCount; ++k)
    if (k != kHealthy) order[n++] = k;
  for (int k : order) {
    // A state without desktops would still leave a white edge and a title in the bar.
    if (counts[k] == 0) continue;
    // The bar is 1000 units wide: 1 desktop of 4 gets 250. Adding each width to x sets the next
    // piece right against it.
    double w = 1000.0 * double(counts[k]) / double(all);
    char rect[300];
    // A white edge between pieces, as thin at any width, keeps two pieces
    // of like grey apart in print.
    snprintf(rect, sizeof rect,
             "<rect x=\"%.2f\" width=\"%.2f\" height=\"10\" fill=\"%s\" stroke=\"#fff\" "
             "stroke-width=\"1\" vector-effect=\"non-scaling-stroke\"/>",
             x, w, kStateColours[k]);
    svg += "<g><title>" + std::string(kStateTitles[k]) + ": " + Number(counts[k]) + "</title>" +
           rect + "</g>";
    x += w;
  }
  return svg + "</svg>";
}

std::string Swatch(int state) {
  return "<span class=\"sw\" style=\"background:" + std::string(kStateColours[state]) +
         "\"></span>";
}

std::string StateLabel(const std::string& name) {
  State state;
  // Cells such as "(new)", "(gone)" and "all desktops" are not states; they are shown as escaped
  // text without a colour.
  if (!ParseStateName(name, &state)) return HtmlText(name);
  return Swatch(state) + HtmlText(name);
}

// `stateColumns`: columns that hold a state's name, drawn with its colour.
void AppendHtmlTable(const Table& table, size_t most, std::string* out,
                     const std::vector<size_t>& stateColumns = {}) {
  if (table.rows.empty()) {
    *out += "<p>none</p>\n";
    return;
  }
  *out += "<div class=\"wide\"><table>\n<thead><tr>";
  for (size_t c = 0; c < table.header.size(); ++c) {
    bool number = IsNumberColumn(table, c);
    *out += (number ? "<th class=\"n\">" : "<th>") + HtmlText(table.header[c]) + "</th>";
  }
  *out += "</tr></thead>\n<tbody>\n";
  size_t shown = 0;
  for (const auto& row : table.rows) {
    // Compares the rows already written and then counts this one: with a limit of 2, the third row
    // ends the loop. SIZE_MAX serves as no limit.
    if (shown++ == most) break;
    *out += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      bool number = IsNumberColumn(table, c);
      bool state = std::find(stateColumns.begin(), stateColumns.end(), c) != stateColumns.end();
      // A long free text wraps anywhere, the rest only between words, so
      // that a narrow page keeps names whole and scrolls the table instead.
      const char* open = number                         ? "<td class=\"n\">"
                         : state                        ? "<td class=\"s\">"
                         : c + 1 == row.size() && c > 0 ? "<td class=\"t\">"
                                                        : "<td>";
      *out += open + (state ? StateLabel(row[c]) : HtmlText(row[c])) + "</td>";
    }
    *out += "</tr>\n";
  }
  *out += "</tbody>\n</table></div>\n";
  if (table.rows.size() > most)
    *out += "<p class=\"more\">and " + Number(table.rows.size() - most) +
            " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
}

// The class names here are the ones written by the table, bar and swatch code, so a rename has to
// be made on both sides. The print rules repeat the table head on each page and try to keep rows
// whole.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:80em}\n"
    "h1{margin-bottom:.2em}\nh2{margin-top:1.6em;border-bottom:2px solid #ccc}\n"
    ".asof{color:#555;margin-top:0}\n"
    ".big{font-size:1.6em;margin:.3em 0}\n"
    ".chips{display:flex;flex-wrap:wrap;gap:.4em .8em;padding:0;list-style:none}\n"
    ".chips li{border:1px solid #bbb;padding:.2em .5em;white-space:nowrap}\n"
    ".sw{display:inline-block;width:.9em;height:.9em;margin-right:.35em;vertical-align:-.1em;"
    "border:1px solid #444;-webkit-print-color-adjust:exact;print-color-adjust:exact}\n"
    "svg.all{width:100%;height:1.6em;display:block;border:1px solid #444}\n"
    "svg.site{width:100%;min-width:6em;height:1em;display:block}\n"
    ".wide{overflow-x:auto}\n"
    "table{border-collapse:collapse;margin:.5em 0 1em}\n"
    "th,td{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top;"
    "overflow-wrap:break-word}\n"
    "td.s{white-space:nowrap}\ntd.t{overflow-wrap:anywhere;min-width:12em}\n"
    "th{background:#f0f0f0}\nth.n{text-align:right}\ntd.n{text-align:right;white-space:nowrap}\n"
    "td.bar{width:30%;min-width:8em;vertical-align:middle}\n"
    ".more{color:#555}\n"
    "@media print{body{margin:0;max-width:none}.wide{overflow:visible}"
    "thead{display:table-header-group}tr{break-inside:avoid}h2,h3{break-after:avoid}"
    "svg,.sw{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n";

}  // namespace

std::string RenderHtml(const Summary& s, const SummaryLimits& limits) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>Mail replication report</title>\n<style>\n" +
                    std::string(kStyle) +
                    "</style>\n</head>\n<body>\n<h1>Mail replication report</h1>\n" +
                    "<p class=\"asof\">As of " + HtmlText(s.asOf) + "</p>\n";

  uint64_t attention = s.desktops - s.states[kHealthy];
  out += "<p class=\"big\"><strong>" + Number(s.desktops) + "</strong> desktops read: <strong>" +
         Percent(s.states[kHealthy], s.desktops) + "</strong> healthy, <strong>" +
         Number(attention) + "</strong> need attention.</p>\n";
  out += ShareBar(s.states, "all") + "\n<ul class=\"chips\">\n";
  for (int k : {int(kHealthy), 0, 1, 2, 3, 4, 5, 6}) {
    out += "<li>" + Swatch(k) + HtmlText(kStateTitles[k]) + ": <strong>" + Number(s.states[k]) +
           "</strong> (" + Percent(s.states[k], s.desktops) + ")</li>\n";
  }
  out += "</ul>\n";

  if (!s.changes.empty()) {
    out += "<h2>" + HtmlText(s.changes[0].title) + "</h2>\n";
    AppendHtmlTable(s.changes[0], SIZE_MAX, &out, {0});
    if (!s.changes[0].note.empty()) out += "<p>" + HtmlText(s.changes[0].note) + "</p>\n";
    out += "<h3>" + HtmlText(s.changes[1].title) + " (" + Number(s.changes[1].rows.size()) +
           ")</h3>\n";
    AppendHtmlTable(s.changes[1], limits.pageChanges, &out, {2, 3});
  }

  if (!s.siteCounts.empty()) {
    out += "<h2>Sites</h2>\n<p>The sites with the most desktops needing attention first; each bar "
           "is the site's desktops by state, healthy from the left.</p>\n"
           "<div class=\"wide\"><table>\n<thead><tr><th>site</th><th class=\"n\">desktops</th>"
           "<th class=\"n\">healthy</th><th class=\"n\">need attention</th><th>by state</th>"
           "<th>largest problem</th></tr></thead>\n<tbody>\n";
    size_t shown = 0;
    for (const auto& site : s.siteCounts) {
      if (shown++ == limits.pageSites) break;
      uint64_t all = 0, worst = 0;
      int worstState = -1;
      for (int k = 0; k < kStateCount; ++k) {
        all += site.second[size_t(k)];
        if (k != kHealthy && site.second[size_t(k)] > worst) {
          worst = site.second[size_t(k)];
          worstState = k;
        }
      }
      out += "<tr><td>" + HtmlText(site.first) + "</td><td class=\"n\">" + Number(all) +
             "</td><td class=\"n\">" + Percent(site.second[kHealthy], all) +
             "</td><td class=\"n\">" + Number(all - site.second[kHealthy]) +
             "</td><td class=\"bar\">" + ShareBar(site.second.data(), "site") + "</td><td>" +
             (worstState < 0 ? std::string("none")
                             : StateLabel(kStateNames[worstState]) + " " + Number(worst)) +
             "</td></tr>\n";
    }
    out += "</tbody>\n</table></div>\n";
    if (s.siteCounts.size() > limits.pageSites)
      out += "<p class=\"more\">and " + Number(s.siteCounts.size() - limits.pageSites) +
             " more sites, in the table below.</p>\n";
    out += "<h3>Sites by state</h3>\n";
    AppendHtmlTable(s.siteTable, SIZE_MAX, &out);
  }

  out += "<h2>Desktops needing attention</h2>\n";
  bool any = false;
  for (const Table& t : s.lists) {
    if (!NeedsAttention(t.state) || s.states[t.state] == 0) continue;
    any = true;
    out += "<h3>" + Swatch(t.state) + HtmlText(kStateTitles[t.state]) + " (" +
           Number(s.states[t.state]) + ")</h3>\n";
    Table shown = t;
    // The list may hold fewer than the state's desktops: the rest were
    // never kept, and the page says how many.
    AppendHtmlTable(shown, limits.pageList, &out);
    if (t.rows.size() <= limits.pageList && s.states[t.state] > t.rows.size())
      out += "<p class=\"more\">and " + Number(s.states[t.state] - t.rows.size()) +
             " more, not listed here; the CSV and JSON lines have every desktop.</p>\n";
  }
  if (!any) out += "<p>none</p>\n";

  // Templates and servers first, as an administrator asks next; then the
  // remaining counts of the summary.
  std::vector<const Table*> details;
  for (const Table& t : s.details)
    if (t.title == "Templates" || t.title == "Mail servers") details.push_back(&t);
  for (const Table& t : s.details)
    if (t.title != "Templates" && t.title != "Mail servers") details.push_back(&t);
  for (const Table* t : details) {
    out += "<h2>" + HtmlText(t->title) + "</h2>\n";
    AppendHtmlTable(*t, SIZE_MAX, &out);
  }
  out += "<h2>States</h2>\n";
  AppendHtmlTable(s.stateTable, SIZE_MAX, &out, {0});
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace report
