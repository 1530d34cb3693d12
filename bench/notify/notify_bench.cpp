// The cost of a notification 63 once the survey is done and the window is
// not over, next to the bare cost of the two client calls that path has to
// make (current time, time difference). Both run in the same process against
// the same client library; the program ends with the ratio of their medians.
//
// Built twice: against bench_client.cpp, a client whose clock reads the
// system clock, and (KV_BENCH_SIM_CLIENT) against the simulated client's
// library, whose clock is a field of its model and so costs next to nothing.
//
// Every allocation in the process is counted; the fast path must make none.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/host_interface.h"
#include "host/notifications.h"
#include "state/extension_state.h"
#include "support/support.h"
#include "survey/survey.h"

#if defined(KV_BENCH_SIM_CLIENT)
#include "client/sim_api.h"
#else
extern "C" char g_benchDataDirectory[261];
#endif

namespace {

std::atomic<uint64_t> g_allocations{0};
int g_surveys = 0;

}  // namespace

// Count every allocation of the process through the C allocator.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

// Never reached on the measured path; a survey that succeeds keeps its claim.
void RunSurvey(OcTimeDate now) {
  (void)now;
  ++g_surveys;
}

namespace {

void Notify63(OcNotificationRecord* record) { benchmark::DoNotOptimize(OnNotification(record)); }

void BareClientCalls(benchmark::State& state) {
  OcTimeDate start;
  OcCurrentTime(&start);
  for (auto _ : state) {
    OcTimeDate now;
    OcCurrentTime(&now);
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(OcTimeDifference(&now, &start));
  }
}

void Notification63FastPath(benchmark::State& state) {
  static char path[] = "c:\\data\\cache.oxw";
  void* args[1] = {path};
  OcNotificationRecord record{};
  record.args = args;
  record.id = OC_NOTIFY_CLIENT_READY;
  OnNotification(&record);
  record.id = OC_NOTIFY_DATABASE_OPEN;
  OnNotification(&record);  // runs the one survey
  if (g_surveys != 1 || g_state.surveyBusy != 1) {
    state.SkipWithError("the survey did not run as set up");
    return;
  }
  uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    Notify63(&record);
  }
  uint64_t allocations = g_allocations.load() - allocationsBefore;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("the fast path allocated");
  if (g_surveys != 1) state.SkipWithError("a survey ran on the measured path");
}

BENCHMARK(BareClientCalls);
BENCHMARK(Notification63FastPath);

// Keeps the medians of the repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string made = support::MakeTempFolder("kv-bench", "/tmp");
  if (made.empty()) {
    perror("bench: cannot make a folder under /tmp");
    return 1;
  }
  const char* folder = made.c_str();
#if defined(KV_BENCH_SIM_CLIENT)
  static const char kScenario[] = "{\"clock\": {\"start\": \"2025-03-10T09:00:00\"}}";
  SimPaths paths{folder, folder, folder, folder};
  char error[512] = {0};
  if (!SimConfigure(kScenario, sizeof kScenario - 1, "bench", &paths, error, sizeof error)) {
    fprintf(stderr, "bench: the simulated client refused its scenario: %s\n", error);
    return 1;
  }
#else
  snprintf(g_benchDataDirectory, sizeof g_benchDataDirectory, "%s", folder);
#endif

  std::vector<char*> arguments(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool hasRepetitions = false;
  bool hasFormat = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) hasRepetitions = true;
    if (std::strncmp(argv[i], "--benchmark_format", 18) == 0) hasFormat = true;
  }
  if (!hasRepetitions) {
    arguments.push_back(repetitions.data());
    arguments.push_back(aggregates.data());
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  MedianReporter reporter;
  if (hasFormat) {
    // A caller that asks for a format (bench/report.py asks for JSON) reads
    // the figures itself.
    benchmark::RunSpecifiedBenchmarks();
  } else {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();

  auto bare = reporter.medians.find("BareClientCalls");
  auto fast = reporter.medians.find("Notification63FastPath");
  if (bare != reporter.medians.end() && fast != reporter.medians.end() && bare->second > 0) {
    printf("median BareClientCalls %.2f ns, Notification63FastPath %.2f ns, ratio %.2f\n",
           bare->second, fast->second, fast->second / bare->second);
  }
  // The counter must see the allocations the rest of the program makes, or
  // its zero on the fast path would prove nothing.
  if (g_allocations.load() == 0) {
    fprintf(stderr, "allocation counter saw nothing: it is not in effect\n");
    return 1;
  }
  std::string log = std::string(folder) + "/kolvane1.log";
  remove(log.c_str());
  rmdir(folder);
  return 0;
}
