// The simulator's own interface (sim_api.h): configuring the model, the
// clock, deliveries, the handle checker, the trace and the facts of a run.
#include <string.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "sim_api.h"

using namespace simclient;

extern "C" {

SIM_API int SimConfigure(const char* text, size_t length, const char* name, const SimPaths* paths,
                         char* error, size_t errorCapacity) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  try {
    // If parsing throws, the assignment never happens and the previous scenario stays. The
    // exception is turned into text here because it must not leave a function with C linkage.
    m.sc = scenario::ParseScenario(std::string(text, length), name ? name : "scenario");
  } catch (const std::exception& e) {
    CopyText(e.what(), error, errorCapacity);
    return 0;
  }
  m.work = paths->work;
  m.dataReported = paths->dataReported;
  m.dataFolder = paths->dataFolder;
  m.programReported = paths->programReported;
  // A fault's argument may name the world's folders as the script does.
  scenario::Folders folders{m.dataReported, m.programReported, m.work,
                            paths->system ? paths->system : ""};
  for (auto& f : m.sc.faults) f.arg = scenario::ExpandFolders(f.arg, folders);
  // These limits are one less than the 261 and 260 bytes that ServeDataDirectory and
  // ServeProgramDirectory copy, leaving room for the terminator. A refusal here comes after the
  // scenario and folders have been replaced but before Reset, so the caller must configure again.
  if (m.dataReported.size() > 260 || m.programReported.size() > 259) {
    CopyText(std::string(name ? name : "scenario") +
                 ": the data or program directory is too long for the client's buffers",
             error, errorCapacity);
    return 0;
  }
  // Runs only once the new scenario and folders are in place; configured is set last, so it marks
  // a completed setup.
  m.Reset();
  m.configured = true;
  return 1;
}

SIM_API void SimSetFailCall(uint32_t n, OcStatus status) {
  // One lock covers both fields, so no reader holding it can see the new call number with the old
  // status.
  std::lock_guard<std::mutex> lock(M().mu);
  M().failCall = n;
  M().failStatus = status;
}

SIM_API void SimSetKillCall(uint32_t n) {
  std::lock_guard<std::mutex> lock(M().mu);
  M().killCall = n;
}

SIM_API int SimFailCallFired(SimTextFn report, void* context) {
  std::lock_guard<std::mutex> lock(M().mu);
  if (M().failCallReport.empty()) return 0;
  // The callback runs with the model's mutex held. It must not call back into anything that takes
  // that mutex, or it would deadlock.
  if (report) report(context, M().failCallReport.c_str());
  return 1;
}

SIM_API uint32_t SimSurveyCalls(void) {
  std::lock_guard<std::mutex> lock(M().mu);
  return M().surveyCalls;
}

SIM_API void SimSetClock(int32_t secondsAfterStart) {
  // Widened before multiplying: 3000000 seconds are 3000000000 ms, more than an int32_t can hold.
  M().clockMs.store(int64_t(secondsAfterStart) * 1000);
}
SIM_API void SimAdvanceClock(int32_t seconds) { M().clockMs.fetch_add(int64_t(seconds) * 1000); }
// Rounds down also before the start: -500 ms reads as second -1, where plain division would give
// 0.
SIM_API int32_t SimClock(void) { return int32_t(FloorDiv(M().clockMs.load(), 1000)); }
SIM_API int64_t SimClockMs(void) { return M().clockMs.load(); }

SIM_API uint32_t SimDeliver(uint16_t id, const char* path, OcStatus* results, uint32_t capacity) {
  return SimDeliverVia(id, id, path, results, capacity);
}

SIM_API uint32_t SimDeliverVia(uint16_t registeredFor, uint16_t id, const char* path,
                               OcStatus* results, uint32_t capacity) {
  std::vector<OcNotificationHandler> handlers;
  {
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto& s : m.slots)
      if (s.kind == Kind::kRegistration && s.notification == registeredFor)
        handlers.push_back(s.handler);
    if (!handlers.empty()) {
      DeliveryLog& d = m.delivered;
      uint64_t seq = ++m.deliverySeq;
      ++d.count;
      if (id == OC_NOTIFY_CLIENT_READY && !d.first73) d.first73 = seq;
      if (id == OC_NOTIFY_CLIENT_EXIT && !d.first69) d.first69 = seq;
      if (id == OC_NOTIFY_DATABASE_OPEN && path) {
        if (PathNamesCacheFile(path, '\\')) {
          if (!d.firstCache) d.firstCache = seq;
          if (d.first73 && !d.firstCacheAfter73) d.firstCacheAfter73 = seq;
        } else if (d.slashedPath.empty() && PathNamesCacheFile(path, '/')) {
          d.slashedPath = path;
        }
      }
    }
  }
  // Each delivery has its own record, argument list and copy of the path,
  // as each client operation would.
  std::string pathCopy = path ? path : "";
  void* args[2] = {path ? &pathCopy[0] : nullptr, nullptr};
  uint32_t n = 0;
  for (auto handler : handlers) {
    OcNotificationRecord record;
    memset(&record, 0, sizeof record);
    record.id = id;
    record.args = args;
    if (t_deliveries++ == 0) {
      t_heldMs = 0;
      t_survey = -1;
    }
    OcStatus r = handler(&record);
    if (--t_deliveries == 0) {
      t_inSurvey = false;
      if (t_survey >= 0) {
        std::lock_guard<std::mutex> lock(M().mu);
        if (size_t(t_survey) < M().surveyRecords.size())
          M().surveyRecords[size_t(t_survey)].heldMs = t_heldMs;
      }
      t_survey = -1;
    }
    if (results && n < capacity) results[n] = r;
    ++n;
  }
  return n;
}

SIM_API uint32_t SimCheckHandles(const char* when, SimTextFn report, void* context) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  std::string suffix = when && *when ? std::string(" (") + when + ")" : std::string();
  for (size_t i = 1; i < m.slots.size(); ++i) {
    Slot& s = m.slots[i];
    // Registrations may stay in place and are not leaks. The leakReported mark, set next, keeps a
    // handle that stays open from being reported again by later checks.
    if (s.leakReported || s.kind == Kind::kFree || s.kind == Kind::kRegistration) continue;
    s.leakReported = true;
    std::string h = Hex(MakeHandle(i, s.gen));
    if (s.kind == Kind::kMemory)
      m.Fault(s.what + " " + h + " not freed" + (s.locks ? " (and still locked)" : ""));
    else if (s.kind == Kind::kDatabase) m.Fault(s.what + " " + h + " not closed");
    else m.Fault(s.what + " " + h + " not closed");
  }
  // Covers the leaks just found and the faults recorded earlier by other operations. The list is
  // counted and cleared even without a callback, so each fault is handed out once. The callback
  // runs under the mutex, as in SimFailCallFired.
  uint32_t n = uint32_t(m.faults.size());
  for (auto& f : m.faults)
    if (report) report(context, (f + suffix).c_str());
  m.faults.clear();
  return n;
}

SIM_API void SimCheckArguments(int on) {
  std::lock_guard<std::mutex> lock(M().mu);
  M().checkArguments = on != 0;
}

SIM_API uint64_t SimSurveys(void) { return M().surveys.load(); }

SIM_API int64_t SimCalls(const char* operation) {
  int op = operation ? OpByName(operation) : -1;
  // -1 means a null or unknown name, which keeps it apart from 0 for an operation that was not
  // called.
  return op < 0 ? -1 : int64_t(M().calls[op].load());
}

SIM_API void SimTrace(int on) { M().tracing.store(on != 0); }

SIM_API uint32_t SimTakeTrace(SimTextFn report, void* context) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(M().traceMu);
    // Swapping empties the shared list in one short step, so sorting and reporting go on without
    // holding the trace lock.
    lines.swap(M().traceLines);
  }
  // Orders the lines by their number; the stable sort keeps lines with equal numbers in the order
  // they were added.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& l : lines)
    if (report) report(context, l.second.c_str());
  return uint32_t(lines.size());
}

SIM_API int SimSurveyFactsOf(uint32_t index, SimSurveyFacts* out) {
  std::lock_guard<std::mutex> lock(M().mu);
  // Returning 0 past the end lets a caller walk the records from index 0 until the first 0.
  if (!out || index >= M().surveyRecords.size()) return 0;
  const SurveyRecord& r = M().surveyRecords[index];
  out->directoryLookups = r.lookups;
  out->serverDatabaseOpens = r.serverOpens;
  out->clusterQueries = r.clusterQueries;
  out->heldMs = r.heldMs;
  return 1;
}

SIM_API int SimNoSurveyReason(SimTextFn report, void* context) {
  Model& m = M();
  std::string why;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    const DeliveryLog& d = m.delivered;
    // Any survey at all ends the question: 0 is returned and report is not called.
    if (m.surveys.load() != 0) return 0;
    // The tests follow the order in which a run must progress: ids, registrations, data directory,
    // a 73, then the cache file. The first that matches names the earliest obstacle, so moving one
    // would let a later symptom hide its cause. For example, with no 73 delivered,
    // firstCacheAfter73 is 0 too, but the missing 73 is what gets reported.
    if (m.calls[kOcCreateExtensionId].load() == 0 && m.calls[kOcRegisterHandler].load() == 0)
      why = "the extension stayed passive: it asked for no extension id and registered for no "
            "notification (another client process holds the presence object, or the program's "
            "image name is not the client's)";
    else if (m.extensionIds.empty())
      why = "the extension asked for an extension id and was refused, so it registered for nothing";
    else if (m.registrationsMade[0] == 0)
      why = "the extension's registration for notification 63 failed, so it hears of no database "
            "being opened";
    else if (d.count == 0) why = "no notification reached the extension's handlers";
    else if (d.dataDirectoryAsked != 0 && d.dataDirectoryGiven == 0)
      why = "the data directory was empty each time the extension asked for it, so the extension "
            "stayed uninitialised";
    else if (d.dataDirectoryGiven != 0 && d.dataDirectoryTooLong == d.dataDirectoryGiven)
      why = "the data directory is too long for the extension's paths: it has " +
            std::to_string(d.tooLongLength) +
            " characters (without a trailing backslash), and a path with \"\\kolvane1.log\" "
            "after it may have 260, so the folder may have at most " +
            std::to_string(kLongestUsableDataDirectory) + "; the extension stayed uninitialised";
    else if (m.registrationsMade[1] == 0)
      why = "the extension's registration for notification 73 failed, so nothing armed it";
    else if (d.first73 == 0)
      why = "no notification 73 was delivered: 73 arms the extension, and only a 63 after it "
            "that names cache.oxw starts the watching";
    else if (d.firstCacheAfter73 == 0 && d.firstCache != 0)
      why = "every notification 63 naming cache.oxw came before the first 73; a 63 starts the "
            "watching only once a 73 has armed the extension";
    else if (d.firstCacheAfter73 == 0 && !d.slashedPath.empty())
      why = "no notification 63 named the cache file: paths use backslashes, \"" + d.slashedPath +
            "\" does not count";
    else if (d.firstCacheAfter73 == 0)
      why = "no notification 63 named the cache file (\"cache.oxw\" alone, or a path with "
            "\"\\cache.oxw\" in it)";
    else if (d.first69 != 0 && d.first69 < d.firstCacheAfter73)
      why = "notification 69 (termination) came before the first 63 naming cache.oxw";
    else
      why = "the extension was armed and saw cache.oxw, yet began no survey (the weekly window "
            "or the back-off after a failure may hold it back)";
  }
  // The text was built under the lock and is reported after its release, so this callback may use
  // the simulator again.
  if (report) report(context, why.c_str());
  return 1;
}

}  // extern "C"
