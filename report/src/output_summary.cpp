// The summary as the text and the page show it: tables built once from the
// counts, drawn by output_text.cpp and output_html.cpp.
#include <stdio.h>

#include <algorithm>

#include "output.h"
#include "output_parts.h"

namespace report {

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

namespace {

std::string Signed(int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

Table TemplateTable(const Tally& t) {
  Table templates{"Templates", {"name", "version", "desktops"}, {}, 2};
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted(t.templates.begin(),
                                                                               t.templates.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& e : sorted)
    templates.rows.push_back({e.first.first, e.first.second, Number(e.second)});

  return templates;
}

Table ServerTable(const Tally& t) {
  Table servers{"Mail servers", {"server", "desktops", "cluster mates (desktops)"}, {}, 1};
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
  return servers;
}

// The sites with the most desktops needing attention first.
void AddSites(const Tally& t, Summary* s) {
  std::vector<std::pair<std::string, std::array<uint64_t, kStateCount>>> sites(t.sites.begin(),
                                                                               t.sites.end());
  auto attention = [](const std::array<uint64_t, kStateCount>& c) {
    uint64_t n = 0;
    for (int k = 0; k < kStateCount; ++k) n += NeedsAttention(k) ? c[size_t(k)] : 0;
    return n;
  };
  std::stable_sort(sites.begin(), sites.end(), [&](const auto& a, const auto& b) {
    return attention(a.second) > attention(b.second);
  });
  s->siteCounts = sites;
  s->siteTable = {"Sites", {"site", "desktops"}, {}, 1, 1 + kStateCount, true};
  for (int k = 0; k < kStateCount; ++k) s->siteTable.header.push_back(kStateNames[k]);
  for (const auto& site : sites) {
    uint64_t all = 0;
    for (uint64_t n : site.second) all += n;
    std::vector<std::string> row{site.first, Number(all)};
    for (uint64_t n : site.second) row.push_back(Number(n));
    s->siteTable.rows.push_back(row);
  }
}

}  // namespace

std::vector<Table> DetailTables(const Tally& t, int staleDays) {
  std::vector<Table> tables;
  tables.push_back({"Desktops",
                    {"", "desktops"},
                    {{"read", Number(t.desktops)},
                     {"with problems", Number(t.withProblems)},
                     {"without problems", Number(t.desktops - t.withProblems)}},
                    1});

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

  tables.push_back(TemplateTable(t));
  tables.push_back(ServerTable(t));
  return tables;
}

std::vector<Table> ChangeTables(const Tally& t, const EarlierCounts& earlier) {
  std::vector<Table> tables;
  uint64_t entered[kStateCount] = {}, left[kStateCount] = {}, appeared = 0, gone = 0;
  for (const Listed& c : t.changes) {
    if (c.to >= 0) ++entered[c.to];
    if (c.from >= 0) ++left[c.from];
    if (c.from < 0) ++appeared;
    if (c.to < 0) ++gone;
  }
  // "since 2026-12-17 09:00 (last-week.jsonl)": the run's time, and its file.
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
  tables.push_back(counts);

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
  desktops.wholeColumn = 0;
  for (const Listed& c : changed)
    desktops.rows.push_back({c.desktop, Dash(c.site), c.from < 0 ? "(new)" : kStateNames[c.from],
                             c.to < 0 ? "(gone)" : kStateNames[c.to], Dash(c.server), c.fact});
  tables.push_back(desktops);
  return tables;
}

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

  if (earlier.given) s.changes = ChangeTables(t, earlier);
  AddSites(t, &s);
  s.lists = StateLists(t);
  s.details = DetailTables(t, limits.staleDays);
  return s;
}

}  // namespace report
