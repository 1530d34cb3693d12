// The run: the walk's threads list folders and read, check and format the
// status files they find; each thread keeps its own counts and output
// buffer, so that the shared state is touched once per batch and memory
// does not grow with the number of desktops.
#include "run.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "convert.h"
#include "facts.h"
#include "history.h"
#include "metrics.h"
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

const std::string kMe = "kolvane1-report: ";

// Runs of the trend the text and the page show: half a year of weekly runs.
constexpr size_t kTrendShown = 26;

struct Shared {
  const Options* options;
  const OutputPlaces* places;
  Walk* walk = nullptr;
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
bool ReadStatusFile(ReadableFile* file, std::vector<char>* buffer, size_t* length,
                    StatusRecord* record) {
  *length = 0;
  if (buffer->size() < 4096) buffer->resize(4096);
  while (true) {
    if (*length == buffer->size()) {
      if (*length > kMaxStatusFileBytes) break;
      buffer->resize(std::min(buffer->size() * 2, kMaxStatusFileBytes + 1));
    }
    long long got = file->Read(buffer->data() + *length, buffer->size() - *length, record);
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

class Reader : public BatchReader {
 public:
  Reader(Shared* shared, Tally* tally)
      : shared_(shared), tally_(tally), converter_(shared->options->codePage) {
    row_.record = &record_;
  }

  void Read(const std::vector<Item>& batch) override {
    for (const Item& item : batch) ReadOne(item);
    if (csv_.size() >= (1 << 16)) {
      shared_->csv->Write(csv_);
      csv_.clear();
    }
    if (jsonl_.size() >= (1 << 16)) {
      shared_->jsonl->Write(jsonl_);
      jsonl_.clear();
    }
    if (csvExcel_.size() >= (1 << 16)) {
      shared_->csvExcel->Write(csvExcel_);
      csvExcel_.clear();
    }
    if (rows_ >= 64) Publish();
  }

  // After the walk.
  void Flush() {
    shared_->csv->Write(csv_);
    shared_->csvExcel->Write(csvExcel_);
    shared_->jsonl->Write(jsonl_);
    csv_.clear();
    csvExcel_.clear();
    jsonl_.clear();
    Publish();
  }

 private:
  void ReadOne(const Item& item) {
    const Options& o = *shared_->options;
    record_.Clear();
    size_t length = 0;
    if (!item.problem.empty()) {
      record_.Add(kUnreadable, item.problem);
    } else {
      ReadableFile file;
      bool opened = item.folder != nullptr
                        ? file.OpenIn(*item.folder, item.name, item.regular, &record_)
                        : file.Open(item.path, item.listed, &record_);
      if (opened) {
        if (item.listed && shared_->places->IsOutput(file.identity, item.path)) {
          shared_->walk->Refuse("the listed file " + EscapedName(NativeToUtf8(item.path)) +
                                " is an output");
          return;
        }
        if (ReadStatusFile(&file, &buffer_, &length, &record_)) {
          ++files_;
          bytes_ += length;
          ReadStatusBytes(buffer_.data(), length, &record_, &scratch_, &wide_);
        }
      }
    }
    std::string badKeys;
    for (int k = 0; k < kKeyCount; ++k) {
      row_.text[k].clear();
      if (record_.utf8) row_.text[k] = record_.value[k];
      else if (record_.present[k] && !converter_.ToUtf8(record_.value[k], &row_.text[k]))
        badKeys += std::string(badKeys.empty() ? "" : ", ") + kKeyNames[k];
    }
    if (!badKeys.empty())
      record_.Add(kBadEncoding, badKeys + " not text in code page " + std::to_string(o.codePage));
    // Names in the one form every output shows, made here once.
    row_.desktop = EscapedName(item.desktop);
    const std::string shown = ShownPath(item.path);
    row_.path = EscapedName(shown);
    row_.pathBytes.clear();
    if (row_.path != shown) row_.pathBytes = shown;
    if (!record_.problems.empty()) ++problems_;
    ++rows_;
    row_.verdict = Judge(record_, row_.text, shared_->now, shared_->staleMinutes);
    row_.site = SiteOf(row_.desktop, o.siteDepth);
    // A state the earlier run saw too has lasted since that run said it
    // began; any other began with this run.
    row_.stateSince = shared_->now;
    if (shared_->earlier != nullptr) {
      int64_t since = -1;
      row_.previous = shared_->earlier->Find(row_.desktop, row_.path, &since);
      if (row_.previous == nullptr) row_.previous = "new";
      else if (since >= 0 && strcmp(row_.previous, kStateNames[row_.verdict.state]) == 0)
        row_.stateSince = since;
    }
    tally_->Count(row_, shared_->now, shared_->staleMinutes);
    if (shared_->csv->IsOpen()) AppendCsvRow(row_, &csv_);
    if (shared_->csvExcel->IsOpen()) AppendCsvRow(row_, &csvExcel_, kCsvSpreadsheet);
    if (shared_->jsonl->IsOpen()) AppendJsonRow(row_, &jsonl_);
  }

  void Publish() {
    shared_->files += files_;
    shared_->bytes += bytes_;
    shared_->rows += rows_;
    shared_->problems += problems_;
    files_ = bytes_ = rows_ = problems_ = 0;
  }

  Shared* shared_;
  Tally* tally_;
  Converter converter_;
  std::vector<char> buffer_, scratch_;
  std::string wide_;
  StatusRecord record_;
  Row row_;
  std::string csv_, csvExcel_, jsonl_;
  uint64_t files_ = 0, bytes_ = 0, rows_ = 0, problems_ = 0;
};

std::string LocalNow() {
  std::tm parts = LocalTime(std::time(nullptr));
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min);
  return text;
}

// The outputs a run may write, in the order they are opened and committed.
struct Outputs {
  struct Wanted {
    const std::string* name;
    OutputFile file;
  } wanted[5];
  explicit Outputs(const Options& o)
      : wanted{{&o.csv, {}}, {&o.jsonl, {}}, {&o.html, {}}, {&o.csvExcel, {}}, {&o.metrics, {}}} {}
  OutputFile& csv() { return wanted[0].file; }
  OutputFile& jsonl() { return wanted[1].file; }
  OutputFile& html() { return wanted[2].file; }
  OutputFile& csvExcel() { return wanted[3].file; }
  OutputFile& metrics() { return wanted[4].file; }
};

// Before anything is read or written: an output that is an input, lies in
// an input folder, or is the list or the earlier run would be read while it
// is replaced. An entry of the list is checked when the walk reaches it, by
// identity, before anything is written.
bool CheckPlaces(const Options& o, OutputPlaces* places, std::string* err) {
  const std::string* names[] = {&o.csv, &o.jsonl, &o.html, &o.csvExcel, &o.metrics};
  for (const std::string* name : names)
    if (!name->empty() && *name != "-") places->Add(*name);
  std::vector<std::string> given;
  for (const std::string& input : o.inputs)
    if (input != "-") given.push_back(input);
  if (!o.fromList.empty() && o.fromList != "-") given.push_back(o.fromList);
  if (!o.since.empty()) given.push_back(o.since);
  for (const std::string& input : given) {
    std::error_code ec;
    bool folder =
        input != o.fromList && input != o.since && fs::is_directory(Utf8ToPath(input), ec);
    std::string clash = places->Clash(input, folder);
    if (!clash.empty()) {
      *err += kMe + clash + "; nothing was read or written\n";
      return false;
    }
  }
  return true;
}

// The earlier run is read before anything else, and the list file
// must be readable: a fault in either is a bad command line, found before
// any output is begun.
bool ReadBeforehand(const Options& o, Earlier* earlier, std::vector<TrendRun>* trend,
                    std::string* err) {
  if (!o.since.empty()) {
    FILE* in = OpenForReading(Utf8ToPath(o.since));
    if (in == nullptr) {
      *err += kMe + "cannot read the earlier run " + o.since + ": " + strerror(errno) + "\n";
      return false;
    }
    std::string fault;
    const bool read = earlier->Read(o.since, in, o.staleDays, &fault);
    fclose(in);
    if (!read) {
      *err += kMe + fault + "\n";
      return false;
    }
  }
  // This run's own JSON lines may lie in the history folder: an earlier
  // file of that name is about to be replaced, so it is not a run of the
  // trend.
  if (!o.history.empty()) {
    std::vector<fs::path> skip;
    if (!o.jsonl.empty()) skip.push_back(Resolved(Utf8ToPath(o.jsonl)));
    std::string fault;
    if (!ReadHistory(o.history, skip, o.staleDays, trend, &fault)) {
      *err += kMe + fault + "\n";
      return false;
    }
  }
  if (!o.fromList.empty() && o.fromList != "-") {
    FILE* probe = OpenForReading(Utf8ToPath(o.fromList));
    if (probe == nullptr) {
      *err += kMe + "cannot read the list of paths " + o.fromList + ": " + strerror(errno) + "\n";
      return false;
    }
    fclose(probe);
  }
  return true;
}

// The first line of the JSON lines: the run's facts, its counts left to
// fill in at the end.
std::string RecordLine(const Options& o, const std::string& nowText) {
  RunFacts facts;
  facts.asOf = nowText;
  facts.staleDays = o.staleDays;
  facts.siteDepth = o.siteDepth;
  facts.codePage = o.codePage;
  for (const std::string& input : o.inputs) facts.roots.push_back(EscapedName(input));
  if (!o.fromList.empty()) facts.roots.push_back(EscapedName(o.fromList));
  return RunRecordLine(facts);
}

// What each output names is told first: a folder or a block device is
// refused before anything is read. False with the message; `summary` is
// cleared where an output goes to standard output, to hold it alone.
bool ExamineOutputs(Outputs* outputs, bool* summary, std::string* err) {
  std::string error;
  int toStandardOutput = 0;
  for (Outputs::Wanted& w : outputs->wanted) {
    if (!w.name->empty() && !w.file.Examine(*w.name, &error)) {
      *err += kMe + error + "; nothing was read or written\n";
      return false;
    }
    toStandardOutput += w.file.standardOutput() ? 1 : 0;
  }
  if (toStandardOutput > 1) {
    *err += kMe + "standard output can take only one output; nothing was read or written\n";
    return false;
  }
  // Two names of one file (through a link, "./", ".."): the second would
  // wait for the first one's lock, this run's own.
  const size_t count = sizeof outputs->wanted / sizeof outputs->wanted[0];
  for (size_t a = 0; a < count; ++a)
    for (size_t b = a + 1; b < count; ++b) {
      const OutputFile &x = outputs->wanted[a].file, &y = outputs->wanted[b].file;
      if (x.replaces() && y.replaces() && SamePathText(Resolved(x.place()), Resolved(y.place()))) {
        *err += kMe + "two outputs go to the same file: " + *outputs->wanted[a].name + " and " +
                *outputs->wanted[b].name + "; nothing was read or written\n";
        return false;
      }
    }
  if (toStandardOutput > 0) *summary = false;
  return true;
}

// Each output's lock is taken, waiting for another run that holds it, and
// its file begun. The exit status on failure, 0 when all are open.
int OpenOutputs(const Options& o, Outputs* outputs, const std::string& record, std::string* err) {
  std::string error;
  for (Outputs::Wanted& w : outputs->wanted) {
    if (!w.name->empty() && !w.file.Open(o.waitSeconds, &error)) {
      *err += kMe + error + "; nothing was written\n";
      return w.file.busy() ? kOutputBusy : kUsage;
    }
  }
  if (outputs->csv().IsOpen()) {
    std::string header;
    AppendCsvHeader(&header);
    outputs->csv().Write(header);
  }
  if (outputs->csvExcel().IsOpen()) {
    std::string header;
    AppendCsvHeader(&header, kCsvSpreadsheet);
    outputs->csvExcel().Write(header);
  }
  if (outputs->jsonl().IsOpen()) outputs->jsonl().Write(record);
  return 0;
}

// The progress line on a terminal, redrawn by a thread of its own while
// the walk runs, and once more at the end with the final counts.
class Progress {
 public:
  Progress(const Options& o, const Shared* shared)
      : shared_(shared), shown_(o.progress && StderrIsTerminal()) {
    if (!shown_) return;
    thread_ = std::thread([this] {
      while (!done_.load()) {
        Line();
        for (int i = 0; i < 10 && !done_.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }
  void Stop() {
    done_ = true;
    if (!shown_) return;
    thread_.join();
    Line();
    fputs("\n", stderr);
  }

 private:
  void Line() {
    fprintf(stderr, "\r%s%llu desktops read, %llu with problems ", kMe.c_str(),
            (unsigned long long)shared_->rows.load(), (unsigned long long)shared_->problems.load());
    fflush(stderr);
  }
  const Shared* shared_;
  const bool shown_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The text lists every desktop of a state asked for; the page the desktops
// needing attention (it shows the first of each list and folds the rest
// away), up to a bound per state: the page of a fleet of any size then
// fits in memory, also of the 32-bit program, and in a browser; past the
// bound it names how many more the CSV and JSON lines hold.
Tally Prototype(const Options& o, bool page, SummaryLimits* limits) {
  limits->staleDays = o.staleDays;
  Tally prototype;
  for (int s = 0; s < kStateCount; ++s) {
    limits->listed[s] = o.list[s];
    prototype.keep[s] = o.list[s] ? SIZE_MAX : page && NeedsAttention(s) ? limits->pageKeep : 0;
  }
  return prototype;
}

// How the walk ended: refused (`refusal` says why), a list of paths that
// failed (`error`), or neither.
struct Walked {
  bool walked = false;
  bool listOk = true;
  std::string error, refusal;
};

// The walk over every input, each thread counting into its own tally,
// merged into one when the walk is done.
Walked WalkInputs(const Options& o, Shared* shared, Tally* tally) {
  Walked w;
  std::vector<Tally> tallies(o.threads, *tally);
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<BatchReader*> handed;
  for (unsigned t = 0; t < o.threads; ++t) {
    readers.emplace_back(new Reader(shared, &tallies[t]));
    handed.push_back(readers.back().get());
  }
  {
    Walk walk(handed, shared->places);
    shared->walk = &walk;
    for (const std::string& input : o.inputs) {
      if (input == "-") w.listOk = ReadList("-", &walk, &w.error) && w.listOk;
      else walk.Input(input, false);
    }
    if (!o.fromList.empty() && w.listOk)
      w.listOk = ReadList(o.fromList, &walk, &w.error) && w.listOk;
    w.walked = walk.Finish(&w.refusal);
    if (walk.outOfMemory()) throw std::bad_alloc();
  }
  for (auto& reader : readers) reader->Flush();
  for (Tally& t : tallies) {
    tally->Merge(t);
    t = Tally();
  }
  return w;
}

// What the run did, in its exit status: nothing is committed after a
// refusal, a failed list or an empty walk.
int Finish(const Options&, const Walked& walked, const Shared& shared, const Tally& tally,
           const std::string& text, Outputs* outputs, std::string* out, std::string* err) {
  if (!walked.walked) {
    *err += kMe + walked.refusal + "; nothing was written\n";
    return kUsage;
  }
  if (!walked.listOk) {
    *err += kMe + walked.error + "\n";
    return kUsage;
  }
  // Nothing found is most often a wrong folder or an empty share: an
  // output of no desktops would replace last week's good one.
  if (shared.rows == 0) {
    *err += kMe + "no status file found in the inputs given; no output was written\n";
    *out += text;
    return kNothingFound;
  }
  // Every output written out whole before any is moved into place: a full
  // disk shows at the last writes, and a run that fails publishes nothing.
  std::string fault;
  for (int step = 0; step < 2; ++step)
    for (Outputs::Wanted& w : outputs->wanted) {
      if (!(step == 0 ? w.file.Close(&fault) : w.file.Commit(&fault))) {
        // A move that fails after others is rare (the files are written
        // and beside their places); what was moved stays.
        *err += kMe + fault + (step == 0 ? "; nothing was written\n" : "\n");
        for (Outputs::Wanted& rest : outputs->wanted) rest.file.Abandon();
        return kUsage;
      }
    }
  *out += text;
  return tally.withProblems == 0 ? kAllRead : kSomeProblems;
}

}  // namespace

int Run(const Options& o, std::string* out, std::string* err, RunCounts* counts) {
  if (!CodePageKnown(o.codePage)) {
    *err += kMe + "code page " + std::to_string(o.codePage) +
            " is not known to this system's converter\n";
    return kUsage;
  }
  const auto started = std::chrono::steady_clock::now();
  const int64_t startedUnix = int64_t(std::time(nullptr));
  Outputs outputs(o);
  bool summaryWanted = o.summary;
  if (!ExamineOutputs(&outputs, &summaryWanted, err)) return kUsage;
  OutputPlaces places;
  Earlier earlier;
  std::vector<TrendRun> trend;
  if (!CheckPlaces(o, &places, err) || !ReadBeforehand(o, &earlier, &trend, err)) return kUsage;
  const std::string nowText = o.now.empty() ? LocalNow() : o.now;
  const std::string record = RecordLine(o, nowText);
  if (int failed = OpenOutputs(o, &outputs, record, err)) return failed;
  // Before any thread of the run starts (see InterruptGuard).
  InterruptGuard interrupted([&outputs] {
    for (Outputs::Wanted& w : outputs.wanted) w.file.Abandon();
  });

  Shared shared;
  shared.options = &o;
  shared.places = &places;
  shared.csv = &outputs.csv();
  shared.csvExcel = &outputs.csvExcel();
  shared.jsonl = &outputs.jsonl();
  shared.earlier = o.since.empty() ? nullptr : &earlier;
  ParseStatusTime(nowText, &shared.now);
  shared.staleMinutes = int64_t(o.staleDays) * 24 * 60;

  Progress progress(o, &shared);
  SummaryLimits limits;
  Tally tally = Prototype(o, outputs.html().IsOpen(), &limits);
  const Walked walked = WalkInputs(o, &shared, &tally);
  progress.Stop();

  if (!o.since.empty()) {
    std::vector<Listed> gone = earlier.Gone();
    tally.changes.insert(tally.changes.end(), gone.begin(), gone.end());
  }
  // The record's counts, now that they are known. An output written as a
  // stream (standard output, a pipe, a device) keeps "counts": null: the
  // lines that follow hold them all the same.
  if (outputs.jsonl().IsOpen())
    outputs.jsonl().Overwrite(long(CountsOffset(record)),
                              CountsField(tally.desktops, tally.states));
  Summary summary = BuildSummary(tally, earlier.counts(), limits, ShownTime(nowText));
  if (!o.history.empty()) {
    TrendRun now;
    now.asOf = nowText;
    now.label = o.jsonl.empty() ? "(this run)" : PathToUtf8(Utf8ToPath(o.jsonl).filename());
    now.desktops = tally.desktops;
    for (int s = 0; s < kStateCount; ++s) now.states[s] = tally.states[s];
    summary.trend = std::move(trend);
    summary.trend.push_back(now);
    summary.trendTable = TrendTable(summary.trend, kTrendShown);
  }
  if (outputs.html().IsOpen()) outputs.html().Write(RenderHtml(summary, limits));
  if (outputs.metrics().IsOpen()) {
    RunMeasures m;
    m.asOf = nowText;
    m.startedUnix = startedUnix;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m.files = shared.files;
    m.bytes = shared.bytes;
    outputs.metrics().Write(RenderMetrics(summary, m));
  }
  if (counts != nullptr) {
    counts->files = shared.files;
    counts->bytes = shared.bytes;
    counts->rows = shared.rows;
    counts->problems = shared.problems;
  }
  const std::string text = summaryWanted ? RenderText(summary, limits) : std::string();
  const int status = Finish(o, walked, shared, tally, text, &outputs, out, err);
  if (status != kAllRead && status != kSomeProblems) return status;
  // Every output is written whole by now: a threshold passed is news about
  // the fleet, not a fault of the run, and says so by a status of its own.
  const std::vector<std::string> passed = PassedThresholds(o.failOn, summary);
  for (const std::string& p : passed) *err += kMe + p + "\n";
  return passed.empty() ? status : kThresholdPassed;
}

}  // namespace report
