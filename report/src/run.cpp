// The run: one thread walks the inputs and hands out batches of paths,
// worker threads read, check and format them, and each worker keeps its own
// counts and output buffer, so that the shared state is touched once per
// batch and memory does not grow with the number of desktops.
#include "run.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "convert.h"
#include "output.h"
#include "output_file.h"
#include "since.h"
#include "site.h"
#include "state.h"
#include "status_record.h"
#include "system.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace report {

namespace {

struct Shared {
  const Options* options;
  Queue* queue;
  OutputFile* csv;
  OutputFile* csvExcel;
  OutputFile* jsonl;
  Earlier* earlier;  // null without --since
  int64_t now;
  int64_t staleMinutes;
  std::atomic<uint64_t> files{0}, bytes{0}, rows{0}, problems{0};
};

// Reads a whole file of at most kMaxStatusFileBytes; false with the problem
// recorded otherwise. A larger file stops the read one byte past the limit,
// so that a huge file is never read whole.
bool ReadStatusFile(const fs::path& path, std::vector<char>* buffer, size_t* length,
                    StatusRecord* record) {
  *length = 0;
  if (buffer->size() < 4096) buffer->resize(4096);
  ReadableFile file;
  if (!file.Open(path, record)) return false;
  while (true) {
    if (*length == buffer->size()) {
      if (*length > kMaxStatusFileBytes) break;
      buffer->resize(std::min(buffer->size() * 2, kMaxStatusFileBytes + 1));
    }
    long long got = file.Read(buffer->data() + *length, buffer->size() - *length, record);
    if (got < 0) return false;
    if (got == 0) break;
    *length += size_t(got);
  }
  if (*length > kMaxStatusFileBytes) {
    record->Add(kHuge, "larger than " + std::to_string(kMaxStatusFileBytes) + " bytes");
    return false;
  }
  return true;
}

void Worker(Shared* shared, Tally* tally) {
  const Options& o = *shared->options;
  Converter converter(o.codePage);
  std::vector<char> buffer, scratch;
  std::string wide;
  StatusRecord record;
  Row row;
  row.record = &record;
  std::string csv, csvExcel, jsonl;
  std::vector<Item> batch;
  while (shared->queue->Pop(&batch)) {
    uint64_t files = 0, bytes = 0, problems = 0;
    for (const Item& item : batch) {
      record.Clear();
      size_t length = 0;
      if (!item.folderError.empty()) {
        record.Add(kUnreadable, item.folderError);
      } else if (ReadStatusFile(item.path, &buffer, &length, &record)) {
        ++files;
        bytes += length;
        ReadStatusBytes(buffer.data(), length, &record, &scratch, &wide);
      }
      std::string badKeys;
      for (int k = 0; k < kKeyCount; ++k) {
        row.text[k].clear();
        if (record.utf8) row.text[k] = record.value[k];
        else if (record.present[k] && !converter.ToUtf8(record.value[k], &row.text[k]))
          badKeys += std::string(badKeys.empty() ? "" : ", ") + kKeyNames[k];
      }
      if (!badKeys.empty())
        record.Add(kBadEncoding, badKeys + " not text in code page " + std::to_string(o.codePage));
      row.desktop = SanitizeUtf8(item.desktop);
      row.path = PathToUtf8(fs::path(item.path).make_preferred());
      if (!record.problems.empty()) ++problems;
      row.verdict = Judge(record, row.text, shared->now, shared->staleMinutes);
      row.site = SiteOf(row.desktop, o.siteDepth);
      if (shared->earlier != nullptr) {
        row.previous = shared->earlier->Find(row.desktop, row.path);
        if (row.previous == nullptr) row.previous = "new";
      }
      tally->Count(row, shared->now, shared->staleMinutes);
      if (shared->csv->IsOpen()) AppendCsvRow(row, &csv);
      if (shared->csvExcel->IsOpen()) AppendCsvRow(row, &csvExcel, kCsvSpreadsheet);
      if (shared->jsonl->IsOpen()) AppendJsonRow(row, &jsonl);
    }
    if (csv.size() >= (1 << 16)) {
      shared->csv->Write(csv);
      csv.clear();
    }
    if (jsonl.size() >= (1 << 16)) {
      shared->jsonl->Write(jsonl);
      jsonl.clear();
    }
    if (csvExcel.size() >= (1 << 16)) {
      shared->csvExcel->Write(csvExcel);
      csvExcel.clear();
    }
    shared->files += files;
    shared->bytes += bytes;
    shared->rows += batch.size();
    shared->problems += problems;
  }
  shared->csv->Write(csv);
  shared->csvExcel->Write(csvExcel);
  shared->jsonl->Write(jsonl);
}

std::string LocalNow() {
  std::tm parts = LocalTime(std::time(nullptr));
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min);
  return text;
}

}  // namespace

int Run(const Options& o, std::string* out, std::string* err, RunCounts* counts) {
  const std::string me = "kolvane1-report: ";
  if (!CodePageKnown(o.codePage)) {
    *err += me + "code page " + std::to_string(o.codePage) + " is not known to this system's converter\n";
    return kUsage;
  }
  // The earlier run is read whole before anything else: a fault in it is
  // a bad command line, found before any output is begun.
  Earlier earlier;
  if (!o.since.empty()) {
    std::ifstream in(Utf8ToPath(o.since), std::ios::binary);
    if (!in.is_open()) {
      *err += me + "cannot read the earlier run " + o.since + ": " + strerror(errno) + "\n";
      return kUsage;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fault;
    if (in.bad()) {
      *err += me + "cannot read the earlier run " + o.since + "\n";
      return kUsage;
    }
    if (!earlier.Read(o.since, text, &fault)) {
      *err += me + fault + "\n";
      return kUsage;
    }
  }
  OutputFile csv, jsonl, html, csvExcel;
  std::string error;
  struct Wanted {
    const std::string* name;
    OutputFile* file;
  } wanted[] = {{&o.csv, &csv}, {&o.jsonl, &jsonl}, {&o.html, &html}, {&o.csvExcel, &csvExcel}};
  for (const Wanted& w : wanted) {
    if (!w.name->empty() && !w.file->Open(*w.name, &error)) {
      *err += me + error + "\n";
      return kUsage;
    }
  }
  // The list file must be readable before any work starts.
  if (!o.fromList.empty() && o.fromList != "-") {
    std::ifstream probe(Utf8ToPath(o.fromList), std::ios::binary);
    if (!probe) {
      *err += me + "cannot read the list of paths " + o.fromList + ": " + strerror(errno) + "\n";
      return kUsage;
    }
  }

  const std::string nowText = o.now.empty() ? LocalNow() : o.now;
  Shared shared;
  shared.options = &o;
  Queue queue(4 * size_t(o.threads) + 8);
  shared.queue = &queue;
  shared.csv = &csv;
  shared.csvExcel = &csvExcel;
  shared.jsonl = &jsonl;
  shared.earlier = o.since.empty() ? nullptr : &earlier;
  ParseStatusTime(nowText, &shared.now);
  shared.staleMinutes = int64_t(o.staleDays) * 24 * 60;

  if (csv.IsOpen()) {
    std::string header;
    AppendCsvHeader(&header);
    csv.Write(header);
  }
  if (csvExcel.IsOpen()) {
    std::string header;
    AppendCsvHeader(&header, kCsvSpreadsheet);
    csvExcel.Write(header);
  }

  SummaryLimits limits;
  limits.staleDays = o.staleDays;
  Tally prototype;
  for (int s = 0; s < kStateCount; ++s) {
    limits.listed[s] = o.list[s];
    // The text lists every desktop of a state asked for; the page only
    // as many as it can hold, and only of the states needing attention.
    prototype.keep[s] = o.list[s] ? SIZE_MAX : html.IsOpen() && NeedsAttention(s) ? limits.pageList : 0;
  }
  std::vector<Tally> tallies(o.threads, prototype);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < o.threads; ++t) workers.emplace_back(Worker, &shared, &tallies[t]);

  std::atomic<bool> done{false};
  std::thread progress;
  const bool showProgress = o.progress && StderrIsTerminal();
  auto progressLine = [&] {
    fprintf(stderr, "\r%s%llu desktops read, %llu with problems ", me.c_str(),
            (unsigned long long)shared.rows.load(), (unsigned long long)shared.problems.load());
    fflush(stderr);
  };
  if (showProgress) {
    progress = std::thread([&] {
      while (!done.load()) {
        progressLine();
        for (int i = 0; i < 10 && !done.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }

  bool listOk = true;
  {
    Walker walker(&queue);
    for (const std::string& input : o.inputs) {
      if (input == "-") listOk = ReadList("-", &walker, &error) && listOk;
      else walker.Input(input);
    }
    if (!o.fromList.empty()) listOk = ReadList(o.fromList, &walker, &error) && listOk;
  }
  queue.Close();
  for (std::thread& w : workers) w.join();
  done = true;
  if (showProgress) {
    progress.join();
    progressLine();
    fputs("\n", stderr);
  }

  Tally tally = prototype;
  for (Tally& t : tallies) {
    tally.Merge(t);
    t = Tally();
  }
  if (!o.since.empty()) {
    std::vector<Listed> gone = earlier.Gone();
    tally.changes.insert(tally.changes.end(), gone.begin(), gone.end());
  }
  Summary summary = BuildSummary(tally, earlier.counts(), limits, ShownTime(nowText));
  if (html.IsOpen()) html.Write(RenderHtml(summary, limits));
  if (counts != nullptr) {
    counts->files = shared.files;
    counts->bytes = shared.bytes;
    counts->rows = shared.rows;
    counts->problems = shared.problems;
  }
  if (!listOk) {
    *err += me + error + "\n";
    return kUsage;
  }
  for (const Wanted& w : wanted) {
    if (!w.file->Commit(&error)) {
      *err += me + error + "\n";
      for (const Wanted& rest : wanted) rest.file->Abandon();
      return kUsage;
    }
  }
  if (o.summary) *out += RenderText(summary, limits);
  return tally.withProblems == 0 ? kAllRead : kSomeProblems;
}

}  // namespace report
