// What a typical survey costs beyond its file operations.
//
// BM_TypicalSurvey runs RunSurvey against the fake client (nine keys, thirteen
// log lines). BM_BareFileOperations does only the file operations of that
// survey: the same nine profile writes with the same values and thirteen log
// appends of the same length through the same platform layer. The ratio of
// the two medians is the survey's own overhead; run with
//   bench_survey --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_client.h"
#include "host/extension_state.h"
#include "platform/platform.h"
#include "survey/survey.h"

namespace {

struct Folder {
  std::string root;
  Folder() {
    char pattern[] = "/tmp/kolvane1-bench-XXXXXX";
    root = mkdtemp(pattern);
    if (system(("mkdir -p " + root + "/data " + root + "/program").c_str()) != 0) abort();
    std::ofstream ini(root + "/program/ostra.ini", std::ios::binary);
    ini << "[Ostra]\r\nNewMailSeqNum=7\r\nNewMailSeqNum85257A2B:0047C0DE=7\r\n";
  }
  ~Folder() {
    if (system(("rm -rf " + root).c_str()) != 0) {
    }
  }
  std::string Data(const char* name) const { return root + "/data/" + name; }
};

void Publish(const Folder& folder) {
  snprintf(g_state.dataDirectory, sizeof g_state.dataDirectory, "%s/data", folder.root.c_str());
  snprintf(g_state.logPath, sizeof g_state.logPath, "%s", folder.Data("kolvane1.log").c_str());
  snprintf(g_state.statusFilePath, sizeof g_state.statusFilePath, "%s",
           folder.Data("kolvane1.ini").c_str());
  g_state.pathsState = KV_PATHS_FIXED;
}

void BM_TypicalSurvey(benchmark::State& state) {
  Folder folder;
  fake::Reset();
  fake::TheWorld().programDirectory = folder.root + "/program";
  fake::TheWorld().dataDirectory = folder.root + "/data";
  Publish(folder);
  OcTimeDate now = fake::Time(fake::TheWorld().now);
  for (auto _ : state) {
    g_state.surveyBusy = 1;
    RunSurvey(now);
    // The log would grow without end; start each round from the same file.
    state.PauseTiming();
    remove(g_state.logPath);
    state.ResumeTiming();
  }
  if (fake::TheWorld().liveMemory != 0 || fake::TheWorld().openDatabases != 0) {
    state.SkipWithError("the survey leaked a handle");
  }
}

void BM_BareFileOperations(benchmark::State& state) {
  Folder folder;
  Publish(folder);
  const char* section = "MailReplication";
  const char* keys[][2] = {{"MailServer", "Mail01/Acme"},
                           {"LastReplication", "202503070900"},
                           {"LocalMailFile", "mail\\jdoe.oxf"},
                           {"UsingLocalReplica", "1"},
                           {"LastReplicationCheck", "202503100900"},
                           {"ClusterServers", "Mail02/Acme;Mail03/Acme"},
                           {"TemplateName", "StdMail"},
                           {"TemplateVersion", "9.0.1"},
                           {"TemplateBuildDate", "01.06.2025 12:00:00"}};
  // Thirteen messages as long as the survey's.
  std::vector<std::string> messages(13, std::string(48, 'm'));
  for (auto _ : state) {
    size_t m = 0;
    for (auto& kv : keys) {
      PlatformWriteProfileString(section, kv[0], kv[1], g_state.statusFilePath);
      PlatformAppendLogLine(g_state.logPath, "20250310 090000", messages[m++].c_str());
    }
    while (m < messages.size()) {
      PlatformAppendLogLine(g_state.logPath, "20250310 090000", messages[m++].c_str());
    }
    state.PauseTiming();
    remove(g_state.logPath);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_TypicalSurvey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFileOperations)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
