#include "run.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/sim_api.h"
#include "common/scenario.h"
#include "expectations.h"
#include "host_os.h"
#include "world.h"

extern const unsigned char kDefaultScenario[];
// The array is declared without a bound, so sizeof cannot give its length here.
extern const size_t kDefaultScenario_size;

namespace fs = std::filesystem;

namespace ostracl {

namespace {

const char kStatusFile[] = "kolvane1.ini";
const char kLogFile[] = "kolvane1.log";

// The calling convention is part of the type: it must match the plug-in's, since FindSymbol's
// result is cast to this unchecked.
typedef OcStatus(OC_CALL* EntryPoint)(void);

struct Input {
  std::string text, name;
  scenario::Scenario sc;
};

// The scenario, read and checked completely before anything is touched.
Input ReadScenario(const Options& opt) {
  Input in;
  if (opt.scenario.empty()) {
    in.text.assign(reinterpret_cast<const char*>(kDefaultScenario), kDefaultScenario_size);
    in.name = "default.json (built in)";
  } else {
    bool ok;
    in.text = ReadFile(opt.scenario, &ok);
    in.name = opt.scenario;
    std::error_code ec;
    // Opening a folder as a file succeeds on some systems and then reads as empty, so `ok` alone
    // would not catch it.
    if (!ok || fs::is_directory(opt.scenario, ec))
      throw UsageError{"cannot read the scenario file \"" + opt.scenario + "\": " +
                       (fs::exists(opt.scenario, ec) ? "not a readable file" : "no such file")};
  }
  try {
    in.sc = scenario::ParseScenario(in.text, in.name);
  } catch (const scenario::Error& e) {
    throw UsageError{std::string("bad scenario: ") + e.what()};
  }
  return in;
}

// Must follow PlanWorld, whose paths it passes on. The client gets the scenario's raw text and
// reads it for itself, so it can refuse one that ParseScenario took. Without --fail-call the
// number passed on is 0.
void ConfigureClient(const Input& in, const World& world, const Options& opt) {
  SimPaths paths{world.work.c_str(), world.dataReported.c_str(), world.data.c_str(),
                 world.programReported.c_str(), world.system.c_str()};
  char error[1024] = {0};
  if (!SimConfigure(in.text.data(), in.text.size(), in.name.c_str(), &paths, error, sizeof error))
    throw UsageError{std::string("bad scenario: ") + error};
  SimSetFailCall(opt.failCall, opt.failStatus);
  SimTrace(opt.trace ? 1 : 0);
}

// `entry` points into the loaded plug-in and must not be called once `plugin` is unloaded.
struct Extension {
  void* plugin;
  EntryPoint entry;
};

Extension LoadExtension(const std::string& pluginPath) {
  std::string why;
  void* plugin = hostos::LoadPlugin(pluginPath, &why);
  if (!plugin) throw UsageError{"cannot load the extension \"" + pluginPath + "\": " + why};
  auto entry = reinterpret_cast<EntryPoint>(hostos::FindSymbol(plugin, "MainEntryPoint", &why));
  if (!entry) {
    // No Extension is returned on this path, so the plug-in has to be released here.
    hostos::UnloadPlugin(plugin);
    throw UsageError{"the extension \"" + pluginPath + "\" has no MainEntryPoint: " + why};
  }
  return {plugin, entry};
}

// The log as it grows, shown line by line while the script plays.
struct LogTail {
  std::string path;
  // Counts bytes of the file as stored, up to the end of the last complete line shown.
  size_t offset = 0;
  bool quiet = false;

  // Prints the complete lines written since the last look.
  void Show() {
    bool ok;
    std::string text = ReadFile(path, &ok);
    // A log that does not exist yet is no error; the next look tries again.
    if (!ok) return;
    if (text.size() < offset) offset = 0;  // deleted and begun afresh
    // An unfinished last line waits: with "ab\ncd" and offset 0, the newline is at 2, three bytes
    // are shown and offset becomes 3, so "cd" is held until its own newline arrives.
    size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= offset) return;
    if (!quiet) {
      std::string chunk = text.substr(offset, end + 1 - offset);
      // Removed from the copy only, so that `offset` still matches the file's bytes.
      chunk.erase(std::remove(chunk.begin(), chunk.end(), '\r'), chunk.end());
      fputs(chunk.c_str(), stdout);
      fflush(stdout);
    }
    offset = end + 1;
  }
};

void PrintTrace(void*, const char* line) {
  fputs(("ostracl: trace: " + std::string(line) + "\n").c_str(), stdout);
}

void TakeTrace(const Options& opt) {
  if (!opt.trace) return;
  SimTakeTrace(PrintTrace, nullptr);
  fflush(stdout);
}

// `context` must be the vector of faults that Player passes along with this callback.
void ReportFault(void* context, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// Plays the script: what the calls returned goes to `out`, the handle faults
// found after each step to `handleFaults`.
class Player {
 public:
  Player(const Options& opt, const World& world, EntryPoint entry, LogTail* tail, Outcome* out,
         std::vector<std::string>* handleFaults)
      : opt_(opt),
        world_(world),
        entry_(entry),
        tail_(tail),
        out_(out),
        handleFaults_(handleFaults) {}

  void Play(const scenario::Scenario& sc) {
    for (uint32_t i = 0; i < sc.client.mainEntryCalls; ++i) CallEntry();
    // Counts from 1 and includes entry point events, so the number in a fault is the event's place
    // in the script.
    size_t eventNo = 0;
    for (auto& e : sc.events) {
      ++eventNo;
      // The clock is set before the event, so that the event runs at its own time.
      if (e.hasAt) SimSetClock(e.at);
      if (e.mainEntry) {
        CallEntry();
        continue;
      }
      Deliver(e, "after event " + std::to_string(eventNo));
    }
    SimCheckHandles("at the end", ReportFault, handleFaults_);
  }

 private:
  void CallEntry() {
    OcStatus r = entry_();
    // Taken before the result is printed, so the traced calls stand above the return value they
    // led to.
    TakeTrace(opt_);
    out_->entryResults.push_back(r);
    if (!opt_.quiet) Say("MainEntryPoint() returned " + std::to_string(r));
    SimCheckHandles("after MainEntryPoint", ReportFault, handleFaults_);
  }

  void Deliver(const scenario::Event& e, const std::string& when) {
    std::string path = e.pathNull ? "" : scenario::ExpandFolders(e.path, world_.Folders());
    const char* arg = e.hasPath && !e.pathNull ? path.c_str() : nullptr;
    if (!opt_.quiet)
      Say("+" + std::to_string(SimClock()) + " s: notification " + std::to_string(e.notify) +
          (e.via != e.notify ? " to the handlers of " + std::to_string(e.via) : std::string()) +
          (arg ? " " + Q(arg) : std::string()) +
          (e.threads > 1 || e.repeat > 1
               ? " (" + std::to_string(e.threads) + " threads x " + std::to_string(e.repeat) + ")"
               : std::string()));
    if (e.threads == 1) {
      DeliverMany(e, arg, when, &out_->notifyResults);
    } else {
      std::vector<std::vector<int64_t>> results(e.threads);
      std::vector<std::thread> threads;
      std::atomic<uint32_t> ready{0};
      for (uint32_t t = 0; t < e.threads; ++t)
        threads.emplace_back([&, t] {
          // Start together, so the deliveries really overlap.
          ready.fetch_add(1);
          while (ready.load() < e.threads) std::this_thread::yield();
          DeliverMany(e, arg, when, &results[t]);
        });
      for (auto& t : threads) t.join();
      TakeTrace(opt_);
      for (auto& r : results)
        out_->notifyResults.insert(out_->notifyResults.end(), r.begin(), r.end());
    }
    tail_->Show();
    SimCheckHandles(when.c_str(), ReportFault, handleFaults_);
  }

  void DeliverMany(const scenario::Event& e, const char* arg, const std::string& when,
                   std::vector<int64_t>* results) {
    for (uint32_t k = 0; k < e.repeat; ++k) {
      OcStatus r[8];
      uint32_t n = SimDeliverVia(e.via, e.notify, arg, r, 8);
      for (uint32_t j = 0; j < n && j < 8; ++j) results->push_back(r[j]);
      if (e.tick) SimAdvanceClock(e.tick);
      if (e.threads == 1) TakeTrace(opt_);
      // On one thread every delivery must give back what it took; on
      // several, only the end of the event is a moment without deliveries.
      if (e.threads == 1) SimCheckHandles(when.c_str(), ReportFault, handleFaults_);
    }
  }

  const Options& opt_;
  const World& world_;
  EntryPoint entry_;
  LogTail* tail_;
  Outcome* out_;
  std::vector<std::string>* handleFaults_;
};

// Shows the status file and the facts of the surveys.
void ShowOutcome(const std::string& statusPath, const Outcome& out) {
  if (out.statusExists) {
    Say("status file " + statusPath + ":");
    std::string shown = Lf(out.statusText);
    fputs(shown.c_str(), stdout);
    if (!shown.empty() && shown.back() != '\n') fputs("\n", stdout);
  } else {
    Say("no status file");
  }
  Say("surveys: " + std::to_string(SimSurveys()));
  SimSurveyFacts facts;
  // Surveys are numbered from 0 in the client and from 1 in the output; the loop ends at the first
  // number that has no facts.
  for (uint32_t k = 0; SimSurveyFactsOf(k, &facts); ++k)
    Say("survey " + std::to_string(k + 1) + ": " +
        std::to_string(facts.directoryLookups + facts.serverDatabaseOpens + facts.clusterQueries) +
        " server calls (directory lookup " + std::to_string(facts.directoryLookups) +
        ", server database open " + std::to_string(facts.serverDatabaseOpens) + ", cluster query " +
        std::to_string(facts.clusterQueries) + "); held the client thread " +
        std::to_string(facts.heldMs) + " ms of simulated time");
  if (SimSurveys() == 0) Say("no survey ran: " + NoSurveyReason(out.entryResults.empty()));
}

// The exit code from the faults, the log's problems, and either the
// fail-call's report or the expectations.
int Judge(const Options& opt, const scenario::Scenario& sc, const World& world, const Outcome& out,
          const std::vector<std::string>& handleFaults, const std::vector<std::string>& problems) {
  int rc = 0;
  for (auto& f : handleFaults) {
    Complain("handle fault: " + f);
    rc = 1;
  }
  for (auto& p : problems) {
    Complain("log: " + p);
    rc = 1;
  }
  // A forced failure changes what the extension does, so the expectations are left out and the
  // report does not affect the exit code. Handle faults and log problems still do.
  if (opt.failCall) {
    std::string report;
    if (SimFailCallFired([](void* c, const char* t) { *static_cast<std::string*>(c) = t; },
                         &report))
      Say("fail-call " + std::to_string(opt.failCall) + ": " + report);
    else
      Say("fail-call " + std::to_string(opt.failCall) + ": no call failed (the surveys made " +
          std::to_string(SimSurveyCalls()) + " calls that can fail)");
    if (sc.hasExpect && !opt.quiet) Say("expectations are not checked under --fail-call");
  } else if (sc.hasExpect) {
    // Folder tokens are filled in from this world, so expectations can name paths that depend on
    // the working folder.
    auto fails = CheckExpect(ExpandFolders(sc.expect, world.Folders()), out);
    for (auto& f : fails) Complain("expectation failed: " + f);
    if (!fails.empty()) rc = 1;
    else if (!opt.quiet) Say("every expectation met");
  }
  return rc;
}

}  // namespace

int Run(const Options& opt) {
  Input in = ReadScenario(opt);
  std::string workAbs = hostos::AbsolutePath(opt.workdir);
  World world = PlanWorld(in.sc, workAbs);
  ConfigureClient(in, world, opt);

  std::string pluginPath =
      opt.extension.empty() ? hostos::ExecutableFolder() + hostos::kSeparator + hostos::kPluginName
                            : opt.extension;
  PrepareWorkdir(workAbs);
  // Declared before LayDown, so that if laying down fails halfway its destructor still puts back
  // the files already set aside.
  SystemFileUndo undo;
  LayDown(in.sc, world, &undo);
  if (!opt.quiet) {
    Say("scenario " + in.name + (in.sc.description.empty() ? "" : ": " + in.sc.description));
    Say("working folder " + workAbs);
  }

  Extension extension = LoadExtension(pluginPath);
  Outcome out;
  std::vector<std::string> handleFaults;
  LogTail tail{world.data + hostos::kSeparator + kLogFile, 0, opt.quiet};
  Player(opt, world, extension.entry, &tail, &out, &handleFaults).Play(in.sc);
  // Unloaded before the last look at trace, log and status file, so that what the extension does
  // while unloading is still seen.
  hostos::UnloadPlugin(extension.plugin);
  TakeTrace(opt);
  tail.Show();

  std::string statusPath = world.data + hostos::kSeparator + kStatusFile;
  // Read even when quiet, because the expectations are checked against it.
  out.statusText = ReadFile(statusPath, &out.statusExists);
  if (!opt.quiet) ShowOutcome(statusPath, out);
  std::vector<std::string> problems;
  bool ok;
  // Read again from the start, whatever the tail has shown. A missing log counts as empty text.
  out.messages = LogMessages(ReadFile(tail.path, &ok), &problems);
  return Judge(opt, in.sc, world, out, handleFaults, problems);
}

}  // namespace ostracl
