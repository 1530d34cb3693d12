// The report over 100,000 generated status files laid out as collectors lay
// them out (a folder per host, 1,000 hosts to a site folder), summary and
// CSV, beside a bare walk that opens, reads and closes the same files with
// as many threads, in one run: warm, and with the files' pages dropped from
// the page cache before each run. And the report with --since an earlier
// run of the same desktops, and both with one thread, to show that the walk
// scales with the threads. Each benchmark counts the files and bytes it
// read, and the report the rows and CSV bytes it wrote, so that a run that
// found nothing shows.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "run.h"
#include "since.h"
#include "tree.h"

namespace fs = std::filesystem;

namespace {

// 100,000 files; 1,000 when the suite runs the benchmark once
// (KOLVANE1_BENCH_SMALLEST, set by bench/smoke.py), where only the work is
// checked.
uint64_t Files() {
  static const uint64_t files = getenv("KOLVANE1_BENCH_SMALLEST") != nullptr ? 1000 : 100000;
  return files;
}

const std::string& Tree() {
  static const std::string folder =
      std::string(KOLVANE1_BENCH_DATA) + "/tree-" + std::to_string(Files());
  static const bool made = [] {
    std::string error;
    if (!EnsureTree(folder, Files(), true, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    return true;
  }();
  (void)made;
  return folder;
}

// Drops every file's pages from the page cache, outside the timing; the
// folders' entries and the files' inodes stay cached, as the system keeps
// them. Returns how many of a sample of the files' pages are still in
// memory afterwards, which shows that the drop took.
uint64_t DropFilePages(const std::string& tree) {
  uint64_t resident = 0, sampled = 0;
  long page = sysconf(_SC_PAGESIZE);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (sampled++ % 1000 == 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
          std::vector<unsigned char> in((size_t(st.st_size) + size_t(page) - 1) / size_t(page));
          if (mincore(map, size_t(st.st_size), in.data()) == 0)
            for (unsigned char c : in) resident += c & 1;
          munmap(map, size_t(st.st_size));
        }
      }
    }
    close(fd);
  }
  return resident;
}

const std::string& EarlierRun() {
  static const std::string path =
      std::string(KOLVANE1_BENCH_DATA) + "/earlier-" + std::to_string(Files()) + ".jsonl";
  static const bool made = [] {
    report::Options options;
    options.inputs = {Tree()};
    options.jsonl = path;
    options.progress = false;
    options.summary = false;
    std::string out, err;
    if (report::Run(options, &out, &err, nullptr) == report::kUsage) {
      fprintf(stderr, "%s", err.c_str());
      exit(1);
    }
    return true;
  }();
  (void)made;
  return path;
}

// Reads the whole tree once, untimed, so that a warm run is warm also when
// it follows one that dropped the pages.
void WarmUp(const std::string& tree);

// One run of the report, timed alone: the warm-up or page dropping before it
// is no part of the iteration's time.
void TimedRun(benchmark::State& state, const report::Options& options, report::RunCounts* counts) {
  std::string out, err;
  auto start = std::chrono::steady_clock::now();
  int status = report::Run(options, &out, &err, counts);
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (status == report::kUsage) state.SkipWithError(err.c_str());
  benchmark::DoNotOptimize(out.data());
}

// A run that did not read every file of the tree measured something else.
void CheckFiles(benchmark::State& state, uint64_t files) {
  if (files != Files()) {
    state.SkipWithError(
        ("read " + std::to_string(files) + " files of the tree's " + std::to_string(Files()))
            .c_str());
  }
}

// Runs the report warm on every iteration, checks that each run read the
// whole tree, and counts its files and rows; the caller adds the counters of
// its own outputs.
void WarmRuns(benchmark::State& state, const report::Options& options) {
  report::RunCounts counts;
  for (auto _ : state) {
    WarmUp(Tree());
    TimedRun(state, options, &counts);
  }
  CheckFiles(state, counts.files);
  state.counters["files"] = double(counts.files);
  state.counters["rows"] = double(counts.rows);
}

// Arguments: threads, and 1 to drop the file pages before each run.
void BM_Report(benchmark::State& state) {
  report::Options options;
  options.inputs = {Tree()};
  options.csv = std::string(KOLVANE1_BENCH_DATA) + "/rows.csv";
  options.threads = unsigned(state.range(0));
  options.progress = false;
  report::RunCounts counts;
  uint64_t resident = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) resident += DropFilePages(Tree());
    else WarmUp(Tree());
    TimedRun(state, options, &counts);
  }
  CheckFiles(state, counts.files);
  state.counters["files"] = double(counts.files);
  state.counters["bytes"] = double(counts.bytes);
  state.counters["rows"] = double(counts.rows);
  state.counters["csv_bytes"] = double(fs::file_size(options.csv));
  if (state.range(1) != 0) state.counters["pages_left"] = double(resident);
}

// The report with --since an earlier run of the same 100,000 desktops.
void BM_ReportSince(benchmark::State& state) {
  report::Options options;
  options.inputs = {Tree()};
  options.csv = std::string(KOLVANE1_BENCH_DATA) + "/rows-since.csv";
  options.since = EarlierRun();
  options.threads = unsigned(state.range(0));
  options.progress = false;
  WarmRuns(state, options);
  state.counters["since_bytes"] = double(fs::file_size(options.since));
  state.counters["csv_bytes"] = double(fs::file_size(options.csv));
}

// A folder holding the earlier run, for --history.
const std::string& HistoryFolder() {
  static const std::string folder =
      std::string(KOLVANE1_BENCH_DATA) + "/history-" + std::to_string(Files());
  static const bool made = [] {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy_file(EarlierRun(), folder + "/earlier.jsonl", fs::copy_options::overwrite_existing,
                  ec);
    if (ec) {
      fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
      exit(1);
    }
    return true;
  }();
  (void)made;
  return folder;
}

// The report with every output a scheduled run writes (CSV, JSON lines with
// the run record, metrics); argument 1 adds --since and --history of one
// earlier run of the same desktops, which read it twice.
void BM_ReportOutputs(benchmark::State& state) {
  report::Options options;
  options.inputs = {Tree()};
  const std::string data = KOLVANE1_BENCH_DATA;
  options.csv = data + "/outputs.csv";
  options.jsonl = data + "/outputs.jsonl";
  options.metrics = data + "/outputs.prom";
  if (state.range(0) != 0) {
    options.since = EarlierRun();
    options.history = HistoryFolder();
  }
  options.progress = false;
  WarmRuns(state, options);
  state.counters["jsonl_bytes"] = double(fs::file_size(options.jsonl));
  state.counters["metrics_bytes"] = double(fs::file_size(options.metrics));
  // --history reads that run's record alone: its counts add up.
  if (state.range(0) != 0) state.counters["since_bytes"] = double(fs::file_size(options.since));
}

// --since's reading alone: the earlier run of 100,000 desktops into its
// table, one thread.
void BM_EarlierRead(benchmark::State& state) {
  uint64_t desktops = 0;
  for (auto _ : state) {
    FILE* file = fopen(EarlierRun().c_str(), "rb");
    report::Earlier earlier;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    const bool read = earlier.Read(EarlierRun(), file, 14, &error);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fclose(file);
    if (!read) state.SkipWithError(error.c_str());
    desktops = earlier.counts().desktops;
  }
  state.counters["desktops"] = double(desktops);
  state.counters["bytes"] = double(fs::file_size(EarlierRun()));
}

// Its floor: the same file read in the same 64 KiB pieces and its lines
// counted, nothing else.
void BM_EarlierFloor(benchmark::State& state) {
  uint64_t lines = 0, bytes = 0;
  std::vector<char> chunk(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = open(EarlierRun().c_str(), O_RDONLY);
    lines = bytes = 0;
    ssize_t got;
    while ((got = read(fd, chunk.data(), chunk.size())) > 0) {
      bytes += uint64_t(got);
      const char* end = chunk.data() + got;
      for (const char* p = chunk.data();
           (p = static_cast<const char*>(memchr(p, '\n', size_t(end - p)))) != nullptr; ++p)
        ++lines;
    }
    close(fd);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["lines"] = double(lines);
  state.counters["bytes"] = double(bytes);
}

// The floor: the same tree walked by as many threads, each taking a folder,
// listing it, handing on the folders it finds, and opening (by its name in
// the folder open for the listing), reading and closing each *.ini file in
// it; nothing else.
class BareWalk {
 public:
  explicit BareWalk(unsigned threads) : threads_(threads) {}
  void Run(const std::string& root) {
    folders_ = {root};
    busy_ = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threads_; ++t) threads.emplace_back([this] { Work(); });
    for (std::thread& t : threads) t.join();
  }
  std::atomic<uint64_t> files{0}, bytes{0}, listed{0};

 private:
  void Work() {
    char buffer[4096];
    uint64_t myFiles = 0, myBytes = 0, myListed = 0;
    while (true) {
      std::string folder;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !folders_.empty() || busy_ == 0; });
        if (folders_.empty()) break;
        folder = std::move(folders_.back());
        folders_.pop_back();
        ++busy_;
      }
      DIR* dir = opendir(folder.c_str());
      if (dir != nullptr) {
        ++myListed;
        while (struct dirent* entry = readdir(dir)) {
          const char* name = entry->d_name;
          if (name[0] == '.') continue;
          if (entry->d_type == DT_DIR) {
            std::lock_guard<std::mutex> lock(mutex_);
            folders_.push_back(folder + "/" + name);
            ready_.notify_one();
            continue;
          }
          size_t n = strlen(name);
          if (entry->d_type != DT_REG || n < 4 || strcmp(name + n - 4, ".ini") != 0) continue;
          int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          ssize_t got;
          while ((got = read(fd, buffer, sizeof buffer)) > 0) myBytes += uint64_t(got);
          close(fd);
          ++myFiles;
        }
        closedir(dir);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0 && folders_.empty()) ready_.notify_all();
    }
    files += myFiles;
    bytes += myBytes;
    listed += myListed;
  }

  unsigned threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> folders_;
  unsigned busy_ = 0;
};

void WarmUp(const std::string& tree) { BareWalk(8).Run(tree); }

void BM_BareRead(benchmark::State& state) {
  const std::string& tree = Tree();
  uint64_t files = 0, bytes = 0, listed = 0, resident = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) resident += DropFilePages(tree);
    else WarmUp(tree);
    BareWalk walk(unsigned(state.range(0)));
    auto start = std::chrono::steady_clock::now();
    walk.Run(tree);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    files = walk.files;
    bytes = walk.bytes;
    listed = walk.listed;
  }
  CheckFiles(state, files);
  state.counters["files"] = double(files);
  state.counters["bytes"] = double(bytes);
  state.counters["folders"] = double(listed);
  if (state.range(1) != 0) state.counters["pages_left"] = double(resident);
}

BENCHMARK(BM_Report)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({1, 0})
    ->ArgNames({"threads", "dropped"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_BareRead)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({1, 0})
    ->ArgNames({"threads", "dropped"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_ReportOutputs)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("since")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_EarlierRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EarlierFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ReportSince)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
