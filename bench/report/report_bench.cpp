// The report over 100,000 generated status files (summary and CSV) beside a
// bare open, read and close of the same files with as many threads, in one
// run. Each benchmark counts the files and bytes it read, and the report the
// rows and CSV bytes it wrote, so that a run that found nothing shows.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "run.h"
#include "tree.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFiles = 100000;
constexpr unsigned kThreads = 8;

const std::string& Tree() {
  static const std::string folder = std::string(KOLVANE1_BENCH_DATA) + "/tree-100000";
  static const bool made = [] {
    std::string error;
    if (!EnsureTree(folder, kFiles, true, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    return true;
  }();
  (void)made;
  return folder;
}

void BM_Report(benchmark::State& state) {
  report::Options options;
  options.inputs = {Tree()};
  options.csv = std::string(KOLVANE1_BENCH_DATA) + "/rows.csv";
  options.threads = kThreads;
  options.progress = false;
  report::RunCounts counts;
  for (auto _ : state) {
    std::string out, err;
    int status = report::Run(options, &out, &err, &counts);
    if (status == report::kUsage) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["files"] = double(counts.files);
  state.counters["bytes"] = double(counts.bytes);
  state.counters["rows"] = double(counts.rows);
  state.counters["csv_bytes"] = double(fs::file_size(options.csv));
}

// The floor: the same walk of the tree, and for each file only what any
// reader must do.
void BM_BareRead(benchmark::State& state) {
  const std::string& tree = Tree();
  std::atomic<uint64_t> files{0}, bytes{0};
  for (auto _ : state) {
    files = 0;
    bytes = 0;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<fs::path>> batches;
    bool walked = false;
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < kThreads; ++t) {
      readers.emplace_back([&] {
        char buffer[4096];
        while (true) {
          std::vector<fs::path> batch;
          {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !batches.empty() || walked; });
            if (batches.empty()) return;
            batch = std::move(batches.front());
            batches.pop_front();
          }
          for (const fs::path& path : batch) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes += uint64_t(got);
            close(fd);
            ++files;
          }
        }
      });
    }
    std::vector<fs::path> batch;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".ini") continue;
      batch.push_back(entry.path());
      if (batch.size() == 64) {
        std::lock_guard<std::mutex> lock(mutex);
        batches.push_back(std::move(batch));
        batch.clear();
        ready.notify_one();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!batch.empty()) batches.push_back(std::move(batch));
      walked = true;
      ready.notify_all();
    }
    for (std::thread& r : readers) r.join();
  }
  state.counters["files"] = double(files.load());
  state.counters["bytes"] = double(bytes.load());
}

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
