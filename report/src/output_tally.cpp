// The counts of a run, kept per thread and merged once at the end.
#include <string.h>

#include <algorithm>

#include "output.h"
#include "output_parts.h"

namespace report {

bool ListedBefore(const Listed& a, const Listed& b) {
  if (a.since != b.since)
    return (a.since < 0 ? INT64_MAX : a.since) < (b.since < 0 ? INT64_MAX : b.since);
  if (a.hasAge != b.hasAge) return a.hasAge;
  if (a.hasAge && a.ageDays != b.ageDays) return a.ageDays > b.ageDays;
  return a.desktop < b.desktop;
}

namespace {

// What the detail tables count: problems, codes, ages, surveys, templates
// and servers.
void CountFacts(const Row& row, int64_t now, int64_t staleMinutes, Tally* t) {
  const StatusRecord& r = *row.record;
  if (!r.problems.empty()) ++t->withProblems;
  bool seen[kProblemKindCount] = {};
  for (const Problem& p : r.problems) seen[p.kind] = true;
  for (int k = 0; k < kProblemKindCount; ++k) t->problems[k] += seen[k] ? 1 : 0;

  const std::string& code = r.value[kUsingLocalReplica];
  if (!r.present[kUsingLocalReplica]) ++t->codes[kCodeNone];
  else if (code == "0") ++t->codes[kCode0];
  else if (code == "1") ++t->codes[kCode1];
  else if (code == "2") ++t->codes[kCode2];
  else ++t->codes[kCodeInvalid];

  int64_t when;
  if (r.present[kLastReplication] && ParseStatusTime(r.value[kLastReplication], &when)) {
    int64_t age = now - when;
    const int64_t day = 24 * 60;
    if (age < day) ++t->ages[kUnderDay];
    else if (age < 7 * day) ++t->ages[kDayToWeek];
    else if (age < 30 * day) ++t->ages[kWeekToMonth];
    else if (age < 45 * day) ++t->ages[kMonthTo45];
    else ++t->ages[kOver45];
  } else {
    ++t->ages[kAgeNone];
  }

  if (r.present[kLastReplicationCheck] && ParseStatusTime(r.value[kLastReplicationCheck], &when))
    ++t->checks[now - when > staleMinutes ? kCheckStale : kCheckRecent];
  else ++t->checks[kCheckNone];

  if (r.present[kUsingLocalReplica] || r.present[kTemplateName] || r.present[kTemplateVersion]) {
    std::string name = r.present[kTemplateName] ? Shown(row.text[kTemplateName]) : kNone;
    std::string version = r.present[kTemplateVersion] ? Shown(row.text[kTemplateVersion]) : kNone;
    ++t->templates[{name, version}];
  }

  if (r.present[kMailServer]) {
    Tally::Server& server = t->servers[Shown(row.text[kMailServer])];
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

}  // namespace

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
    l.stateDays =
        row.stateSince >= 0 && now > row.stateSince ? (now - row.stateSince) / (24 * 60) : 0;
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
  CountFacts(row, now, staleMinutes, this);
}

void Tally::Trim() {
  for (int s = 0; s < kStateCount; ++s) {
    std::vector<Listed>& list = lists[s];
    if (keep[s] != SIZE_MAX && list.size() > keep[s]) {
      std::nth_element(list.begin(), list.begin() + ptrdiff_t(keep[s]), list.end(), ListedBefore);
      list.resize(keep[s]);
    }
    std::sort(list.begin(), list.end(), ListedBefore);
  }
}

void Tally::Merge(const Tally& o) {
  desktops += o.desktops;
  for (int s = 0; s < kStateCount; ++s) {
    states[s] += o.states[s];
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

}  // namespace report
