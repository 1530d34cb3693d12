#include "since.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "facts.h"
#include "run_lines.h"
#include "status_record.h"

namespace report {

namespace {

// Two million desktops, of a record's count, are given room beforehand.
constexpr uint64_t kMostReserved = uint64_t(1) << 21;

}  // namespace

uint64_t PathHash(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

bool Earlier::Read(const std::string& name, FILE* file, int staleDays, std::string* error) {
  counts_.given = true;
  counts_.name = name;
  RunLineReader reader(name, file);
  RunLine line;
  int64_t newestSurvey = -1;
  bool recorded = false, unjudged = false;
  const int64_t staleMinutes = int64_t(staleDays) * 24 * 60;
  while (reader.Next(&line, error)) {
    if (line.record) {
      recorded = true;
      counts_.version = line.version;
      counts_.staleDays = line.staleDays;
      if (!line.asOf.empty()) ParseStatusTime(line.asOf, &asOf_);
      // Room for all of them at once: grown by doubling, a million entries
      // would for a moment take three times their size. The record's claim
      // is trusted only so far, so that a wrong one costs little.
      const uint64_t room = std::min<uint64_t>(line.desktops, kMostReserved);
      entries_.reserve(size_t(room));
      pool_.reserve(size_t(room) * 24);
      continue;
    }
    if (pool_.size() > UINT32_MAX / 2 || entries_.size() >= kNone - 1) {
      *error = name + ": more desktops than one run can compare with";
      return false;
    }
    int64_t check = -1;
    if (line.present[kLastReplicationCheck] &&
        ParseStatusTime(line.key[kLastReplicationCheck], &check) && check > newestSurvey)
      newestSurvey = check;
    Entry e;
    e.desktop = {uint32_t(pool_.size()), uint32_t(line.desktop.size())};
    pool_ += line.desktop;
    e.site = {uint32_t(pool_.size()), uint32_t(line.site.size())};
    pool_ += line.site;
    e.pathHash = PathHash(line.path);
    e.next = kNone;
    e.since = -1;
    e.judged = line.hasState;
    if (line.hasState) {
      e.state = uint8_t(line.state);
      if (!line.stateSince.empty()) ParseStatusTime(line.stateSince, &e.since);
    } else {
      // 1.0.0 wrote the keys and problems but no state: judged as this
      // run judges, once the newest survey in the file gives that run's
      // time (below).
      // Judged as of its own survey, so never stale here.
      e.state = uint8_t(JudgeAsOf(line, check < 0 ? 0 : check, staleMinutes));
      e.since = check;
      unjudged = true;
    }
    entries_.push_back(e);
  }
  if (!error->empty()) return false;
  // Without a record, the newest survey the file holds stands for its run's
  // time: a fleet surveys about weekly, so it is within hours of the run.
  if (asOf_ < 0 && newestSurvey >= 0) {
    asOf_ = newestSurvey;
    counts_.asOfGuessed = true;
  }
  if (asOf_ >= 0) counts_.asOf = MinutesToDigits(asOf_);
  for (Entry& e : entries_) {
    if (e.judged) continue;
    const bool fresh = e.state == kReplicaLagging || e.state == kReplicaDead ||
                       e.state == kReplicaNone || e.state == kHealthy;
    if (fresh && e.since >= 0 && asOf_ - e.since > staleMinutes) e.state = kSurveyStale;
    e.since = -1;
    e.judged = true;
  }
  for (const Entry& e : entries_) ++counts_.states[e.state];
  counts_.desktops = entries_.size();
  const std::string days = std::to_string(staleDays);
  if (recorded && counts_.staleDays >= 0 && counts_.staleDays != staleDays)
    counts_.note = "The earlier run counted a survey as stale after " +
                   std::to_string(counts_.staleDays) + " days, this run after " + days +
                   ": some desktops may have moved into or out of survey-stale by that alone.";
  else if (unjudged)
    counts_.note = "The earlier run wrote no states (1.0.0): its desktops are judged here as this "
                   "run judges, stale after " +
                   days + " days, as of its newest survey.";
  else if (!recorded)
    counts_.note = "The earlier run recorded neither its time nor its --stale-days (1.1.0): its "
                   "time is taken from its newest survey.";

  // The views point into the pool, so they are taken once it is whole; the
  // entries of a name are chained in the file's order.
  byDesktop_.reserve(entries_.size());
  for (size_t i = entries_.size(); i-- > 0;) {
    auto inserted = byDesktop_.emplace(View(entries_[i].desktop), uint32_t(i));
    if (!inserted.second) {
      entries_[i].next = inserted.first->second;
      inserted.first->second = uint32_t(i);
    }
  }
  matched_.reset(new std::atomic<bool>[entries_.size()]);
  for (size_t i = 0; i < entries_.size(); ++i) matched_[i] = false;
  return true;
}

const char* Earlier::Find(const std::string& desktop, const std::string& path, int64_t* since) {
  *since = -1;
  auto it = byDesktop_.find(std::string_view(desktop));
  if (it == byDesktop_.end()) return nullptr;
  const bool once = entries_[it->second].next == kNone;
  const uint64_t hash = once ? 0 : PathHash(path);
  for (uint32_t i = it->second; i != kNone; i = entries_[i].next) {
    if (!once && entries_[i].pathHash != hash) continue;
    // Each earlier desktop stands for one desktop now, so that the changes
    // add up: a second file of the same name (or the same file read twice)
    // takes the next earlier one, or is new.
    if (matched_[i].exchange(true)) continue;
    *since = entries_[i].since >= 0 ? entries_[i].since : asOf_;
    return kStateNames[entries_[i].state];
  }
  return nullptr;
}

std::vector<Listed> Earlier::Gone() const {
  std::vector<Listed> gone;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (matched_[i]) continue;
    Listed l;
    l.desktop = std::string(View(entries_[i].desktop));
    l.site = std::string(View(entries_[i].site));
    l.fact = "not read in this run";
    l.from = entries_[i].state;
    l.to = -1;
    gone.push_back(std::move(l));
  }
  return gone;
}

}  // namespace report
