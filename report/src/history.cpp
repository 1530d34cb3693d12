#include "history.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "convert.h"
#include "facts.h"
#include "output.h"
#include "output_file.h"
#include "run_lines.h"
#include "system.h"

namespace fs = std::filesystem;

namespace report {

namespace {

bool EndsWithJsonl(const std::string& name) {
  if (name.size() < 6) return false;
  std::string end = name.substr(name.size() - 6);
  for (char& c : end) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".jsonl";
}

// One file's counts. A file of 1.0.0 is read twice: its desktops are
// judged as of its newest survey, known only at its end.
bool CountRun(const std::string& shown, FILE* file, int staleDays, TrendRun* run,
              std::string* error) {
  int64_t asOf = -1, newest = -1;
  bool unjudged = false;
  {
    RunLineReader reader(shown, file);
    RunLine line;
    while (reader.Next(&line, error)) {
      if (line.record) {
        if (!line.asOf.empty()) ParseStatusTime(line.asOf, &asOf);
        // A run of this version says its counts first: its lines need not
        // be read at all.
        if (line.counted && asOf >= 0) {
          run->asOf = line.asOf;
          run->desktops = line.desktops;
          for (int s = 0; s < kStateCount; ++s) run->states[s] = line.states[s];
          return true;
        }
        continue;
      }
      int64_t check;
      if (line.present[kLastReplicationCheck] &&
          ParseStatusTime(line.key[kLastReplicationCheck], &check) && check > newest)
        newest = check;
      if (!line.hasState) {
        unjudged = true;
        continue;
      }
      ++run->states[line.state];
      ++run->desktops;
    }
    if (!error->empty()) return false;
  }
  if (asOf < 0 && newest >= 0) {
    asOf = newest;
    run->asOfGuessed = true;
  }
  if (asOf >= 0) run->asOf = MinutesToDigits(asOf);
  if (!unjudged) return true;
  if (fseek(file, 0, SEEK_SET) != 0) {
    *error = "cannot read " + shown + " again: " + strerror(errno);
    return false;
  }
  RunLineReader reader(shown, file);
  RunLine line;
  while (reader.Next(&line, error)) {
    if (line.record || line.hasState) continue;
    ++run->states[JudgeAsOf(line, asOf, int64_t(staleDays) * 24 * 60)];
    ++run->desktops;
  }
  return error->empty();
}

}  // namespace

bool ReadHistory(const std::string& folder, const std::vector<fs::path>& skip, int staleDays,
                 std::vector<TrendRun>* runs, std::string* error) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  fs::directory_iterator it(Utf8ToPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    std::error_code type;
    // Only files of runs: a folder, a device or the run's own temporary
    // (NAME.jsonl.partial) is none.
    if (!EndsWithJsonl(name) || !it->is_regular_file(type)) continue;
    const fs::path resolved = Resolved(it->path());
    if (std::find(skip.begin(), skip.end(), resolved) != skip.end()) continue;
    files.emplace_back(name, it->path());
  }
  if (ec) {
    *error = "cannot list the history folder " + folder + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string shown = folder + "/" + f.first;
    FILE* file = OpenForReading(f.second);
    if (file == nullptr) {
      *error = "cannot read " + shown + ": " + strerror(errno);
      return false;
    }
    TrendRun run;
    run.label = f.first;
    const bool counted = CountRun(shown, file, staleDays, &run, error);
    fclose(file);
    if (!counted) return false;
    runs->push_back(run);
  }
  // Oldest first; a run whose time is not known at all before the rest, by
  // name.
  std::stable_sort(runs->begin(), runs->end(),
                   [](const TrendRun& a, const TrendRun& b) { return a.asOf < b.asOf; });
  return true;
}

Table TrendTable(const std::vector<TrendRun>& trend, size_t most) {
  Table t{"Trend", {"run", "file", "desktops"}, {}, 2, 1 + kStateCount, true};
  for (int s = 0; s < kStateCount; ++s) t.header.push_back(kStateNames[s]);
  const size_t from = trend.size() > most ? trend.size() - most : 0;
  for (size_t i = from; i < trend.size(); ++i) {
    const TrendRun& r = trend[i];
    std::vector<std::string> row{
        r.asOf.empty() ? "-" : (r.asOfGuessed ? "about " : "") + ShownTime(r.asOf), r.label,
        std::to_string(r.desktops)};
    for (int s = 0; s < kStateCount; ++s) row.push_back(std::to_string(r.states[s]));
    t.rows.push_back(row);
  }
  if (from > 0) t.note = "the " + std::to_string(from) + " runs before are not shown";
  return t;
}

}  // namespace report
