// The simulated client's world model: the scenario it plays, the handles it
// has issued, the faults it has seen, and the counters and records the host
// program asks for. The operations (one file per area), the exported
// functions and the simulator's own interface all work on this one model.
//
// One mutex guards the model. It is never held while the extension's code
// runs (handlers, search callbacks), so the extension may call back into the
// client from there. The clock is an atomic of its own: reading it is the
// notification fast path's only client cost besides the time difference.
#ifndef KOLVANE1_SIM_CLIENT_MODEL_H
#define KOLVANE1_SIM_CLIENT_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/host_interface.h"
#include "host/notifications.h"
#include "common/scenario.h"
#include "common/sim_time.h"
#include "sim_api.h"

namespace simclient {

using scenario::Scenario;

// ---- Operations ------------------------------------------------------------

enum Op {
#define OP(name) k##name,
#include "operations.inc"
#undef OP
  kOpCount
};

extern const char* const kOpNames[kOpCount];

// The operation of that name, or -1.
int OpByName(const char* name);

// ---- Small text helpers ------------------------------------------------------

bool EqualNoCase(const std::string& a, const std::string& b);
// Paths compare ignoring case and the kind of separator, as on the client's
// own system.
std::string PathKey(const std::string& path);
std::string StripOneSeparator(const std::string& p);
// Copies `text` into `buffer` of `capacity` bytes, always terminated. True
// when all of it fitted.
bool CopyText(const std::string& text, char* buffer, size_t capacity);
std::string Quote(const char* text);
std::string Hex(uint32_t v);
// Reads `count` consecutive NUL-terminated texts.
std::vector<std::string> TextBlock(const char* block, uint16_t count);

// ---- Fixed arguments ---------------------------------------------------------
//
// Options, flags, capacities and reserved arguments for which the extension
// has exactly one right value. Each is compared as text, so a fault can show
// both sides the way the argument is best read.

struct Fixed {
  const char* name;
  std::string passed, expected;
};

Fixed Is(const char* name, uint32_t passed, uint32_t expected);
Fixed IsHex(const char* name, uint32_t passed, uint32_t expected);
Fixed IsNull(const char* name, const void* passed);
// A block of `count` consecutive NUL-terminated texts; read only when the
// count is the expected one, so a wrong count cannot send it past the end.
Fixed IsBlock(const char* name, const char* block, uint16_t count,
              std::initializer_list<const char*> expected);

// ---- Handles -----------------------------------------------------------------

enum class Kind : uint8_t { kFree, kMemory, kDatabase, kNote, kRegistration };
enum class MemKind : uint8_t { kLookup, kHistory, kFormula, kCluster };
enum class DbKind : uint8_t { kDirectory, kLocal, kServer };

const char* KindName(Kind k);
const char* MemKindName(MemKind k);

struct LookupMatch {
  size_t offset;
  std::vector<std::vector<std::string>> items;  // per requested item, its values
};
struct LookupName {
  size_t offset;
  std::vector<LookupMatch> matches;
};
struct ListEntry {
  size_t offset;
  uint16_t length;
};

struct Slot {
  uint16_t gen = 0;
  Kind kind = Kind::kFree;
  std::string what;  // for messages: "history memory", "database mail\jdoe.oxf"
  std::string releasedBy;
  bool leakReported = false;
  // memory
  MemKind memKind = MemKind::kLookup;
  std::vector<uint64_t> storage;  // 8-byte aligned bytes
  size_t bytes = 0;
  int locks = 0;
  std::vector<LookupName> lookup;
  std::vector<ListEntry> list;
  // database
  DbKind dbKind = DbKind::kDirectory;
  size_t index = 0;   // local database, or server
  size_t index2 = 0;  // database of the server
  std::string path;
  // note
  uint32_t db = 0;
  size_t note = 0;
  // registration
  uint16_t notification = 0;
  OcNotificationHandler handler = nullptr;

  uint8_t* base() { return reinterpret_cast<uint8_t*>(storage.data()); }
};

inline uint32_t MakeHandle(size_t index, uint16_t gen) {
  return uint32_t(gen) << 16 | uint32_t(index);
}

// ---- The model -----------------------------------------------------------------

extern thread_local int t_deliveries;  // nesting depth of SimDeliver on this thread
extern thread_local bool t_inSurvey;
// The survey this thread's current delivery runs (an index into
// Model::surveyRecords), or -1; and the simulated time the delivery has
// spent waiting on servers.
extern thread_local long t_survey;
extern thread_local int64_t t_heldMs;

// What one survey asked of servers, and how long it kept its thread.
struct SurveyRecord {
  uint32_t lookups = 0, serverOpens = 0, clusterQueries = 0;
  int64_t heldMs = 0;
};

// The kinds of call that go to a server.
enum class ServerCall { kLookup, kOpen, kCluster };

// Enough of what was delivered to say, after a run without a survey, which
// step the extension never got past. Sequence numbers order the deliveries.
struct DeliveryLog {
  uint64_t count = 0;       // deliveries that reached a handler
  uint64_t first73 = 0;     // 0: none
  uint64_t firstCache = 0;  // first 63 naming the cache file
  uint64_t firstCacheAfter73 = 0;
  uint64_t first69 = 0;
  std::string slashedPath;  // a 63 path naming the cache file with '/'
  uint64_t dataDirectoryAsked = 0, dataDirectoryGiven = 0;
  uint64_t dataDirectoryTooLong = 0;  // given, but too long for the extension's paths
  size_t tooLongLength = 0;           // its length without one trailing separator
};

// The longest data directory, without one trailing separator, that the
// extension can use, as it states it; a longer one it treats as no folder at
// all and stays uninitialised. The simulator only needs the limit to name
// that reason.
const size_t kLongestUsableDataDirectory = KV_LONGEST_DATA_DIRECTORY;

// The rule by which the extension knows the desktop cache: the whole name,
// or a path whose last parts are a backslash and the name, ignoring case.
bool PathNamesCacheFile(const std::string& path, char separator);

int64_t FloorDiv(int64_t a, int64_t b);

struct Model {
  std::mutex mu;
  Scenario sc;
  bool configured = false;
  std::string work, dataReported, dataFolder, programReported;

  std::vector<Slot> slots{1};  // slot 0 is never used: handle 0 is "none"
  std::deque<size_t> freeSlots;
  std::vector<std::string> faults;  // handle faults not yet handed out
  std::vector<uint32_t> faultHits;  // per scenario fault, matching calls so far
  uint16_t nextExtensionId = 1;
  std::vector<uint16_t> extensionIds;

  uint32_t failCall = 0;
  OcStatus failStatus = OC_SIM_ERR_INJECTED;
  uint32_t surveyCalls = 0;
  std::string failCallReport;
  uint32_t killCall = 0;  // ends the process at that survey call (SimSetKillCall)

  bool checkArguments = true;  // kept across SimConfigure

  std::atomic<uint64_t> calls[kOpCount];
  std::atomic<uint64_t> surveys{0};
  // Milliseconds after clock.start: whole seconds come from the script,
  // the rest from servers' latency.
  std::atomic<int64_t> clockMs{0};

  std::vector<SurveyRecord> surveyRecords;
  DeliveryLog delivered;
  uint64_t deliverySeq = 0;
  uint32_t registrationsMade[3] = {0, 0, 0};  // 63, 73, 69

  // The trace: lines of the calls made since it was last taken, each with
  // the sequence number its call began with.
  std::atomic<bool> tracing{false};
  std::atomic<uint64_t> traceSeq{0};
  std::mutex traceMu;
  std::vector<std::pair<uint64_t, std::string>> traceLines;

  Model() {
    for (auto& c : calls) c.store(0);
  }

  void Reset() {
    slots.assign(1, Slot{});
    freeSlots.clear();
    faults.clear();
    faultHits.assign(sc.faults.size(), 0);
    nextExtensionId = 1;
    extensionIds.clear();
    failCall = 0;
    failStatus = OC_SIM_ERR_INJECTED;
    surveyCalls = 0;
    failCallReport.clear();
    killCall = 0;
    for (auto& c : calls) c.store(0);
    surveys.store(0);
    clockMs.store(0);
    surveyRecords.clear();
    delivered = DeliveryLog{};
    deliverySeq = 0;
    for (auto& r : registrationsMade) r = 0;
    std::lock_guard<std::mutex> traceLock(traceMu);
    traceLines.clear();
  }

  // Counts a call that goes to `server` for the survey under way on this
  // thread and lets the simulated clock run on by the server's latency.
  void ToServer(ServerCall kind, const std::string& server) {
    if (t_survey >= 0 && size_t(t_survey) < surveyRecords.size()) {
      SurveyRecord& r = surveyRecords[size_t(t_survey)];
      (kind == ServerCall::kLookup ? r.lookups
       : kind == ServerCall::kOpen ? r.serverOpens
                                   : r.clusterQueries)++;
    }
    const scenario::Server* srv = FindServer(server.c_str());
    if (srv && srv->latencyMs) {
      clockMs.fetch_add(srv->latencyMs);
      if (t_deliveries > 0) t_heldMs += srv->latencyMs;
    }
  }

  void Fault(const std::string& text) { faults.push_back(text); }

  // Records a fault for each fixed argument that differs from what the
  // extension has to pass. Called with `mu` held.
  void CheckFixed(Op op, std::initializer_list<Fixed> args) {
    if (!checkArguments) return;
    for (const Fixed& a : args)
      if (a.passed != a.expected)
        Fault(std::string(kOpNames[op]) + ": argument " + a.name + " is " + a.passed +
              ", expected " + a.expected);
  }

  // Decides whether this call fails: a scenario fault that matches it, or
  // the fail-call of a survey. Called with `mu` held.
  bool Inject(Op op, const std::string& key, OcStatus* status, bool* fill) {
    *fill = false;
    bool fired = false;
    for (size_t i = 0; i < sc.faults.size(); ++i) {
      const auto& f = sc.faults[i];
      if (f.op != kOpNames[op]) continue;
      if (f.hasArg && !EqualNoCase(f.arg, key)) continue;
      uint32_t hit = ++faultHits[i];
      if (!fired && (f.nth == 0 || f.nth == hit)) {
        fired = true;
        *status = f.status;
        *fill = f.fill;
      }
    }
    if (t_inSurvey) {
      ++surveyCalls;
      // A kill in the middle of a survey: the process stops here as it would
      // under a kill signal, with no unwinding, flushing or unload hook.
      if (killCall != 0 && surveyCalls == killCall) std::_Exit(137);
      if (failCall != 0 && surveyCalls == failCall && !fired) {
        fired = true;
        *status = failStatus;
        failCallReport = "call " + std::to_string(failCall) +
                         " of the surveys failed: " + kOpNames[op] +
                         (key.empty() ? std::string() : "(" + key + ")");
      }
    }
    return fired;
  }

  size_t NewSlot(Kind kind, const std::string& what) {
    size_t i;
    // Reuse a slot only when enough others are free, so a stale handle
    // usually finds its slot still empty and the fault names what it was.
    if (freeSlots.size() > 32) {
      i = freeSlots.front();
      freeSlots.pop_front();
    } else {
      if (slots.size() >= 0xFFFF) {
        Fault("the client ran out of handles (65534 in use)");
        return 0;
      }
      slots.emplace_back();
      i = slots.size() - 1;
    }
    Slot& s = slots[i];
    uint16_t gen = uint16_t(s.gen + 1);
    if (gen == 0) gen = 1;
    s = Slot{};
    s.gen = gen;
    s.kind = kind;
    s.what = what;
    return i;
  }

  void Release(size_t i, Op op) {
    Slot& s = slots[i];
    uint16_t gen = s.gen;
    std::string what = s.what;
    s = Slot{};
    s.gen = gen;
    s.what = what;
    s.releasedBy = kOpNames[op];
    freeSlots.push_back(i);
  }

  // The slot of a live handle of `kind`, or null after recording the fault.
  Slot* Resolve(uint32_t h, Kind kind, Op op, size_t* outIndex = nullptr) {
    size_t index = h & 0xFFFF;
    uint16_t gen = uint16_t(h >> 16);
    std::string head = std::string(kOpNames[op]) + "(" + Hex(h) + "): ";
    if (h == 0) {
      Fault(head + "no handle (0) where a " + KindName(kind) + " handle was due");
      return nullptr;
    }
    if (index == 0 || index >= slots.size()) {
      Fault(head + "not a handle the client issued");
      return nullptr;
    }
    Slot& s = slots[index];
    if (s.gen != gen) {
      Fault(head + "stale handle: its slot has been reused since");
      return nullptr;
    }
    if (s.kind == Kind::kFree) {
      Fault(head + "stale handle: the " + s.what + " was already released by " + s.releasedBy);
      return nullptr;
    }
    if (s.kind != kind) {
      Fault(head + "a " + KindName(s.kind) + " handle (" + s.what + ") where a " + KindName(kind) +
            " handle was due");
      return nullptr;
    }
    if (outIndex) *outIndex = index;
    return &s;
  }

  // The locked memory block of `kind` that `p` points into (at its start
  // when `atBase`), or null after recording the fault.
  Slot* LockedBlock(const void* p, MemKind kind, bool atBase, Op op) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 1; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.kind != Kind::kMemory || s.bytes == 0) continue;
      const uint8_t* lo = s.base();
      if (b < lo || b >= lo + s.bytes) continue;
      if (s.locks == 0) {
        Fault(std::string(kOpNames[op]) + ": pointer into " + s.what + " " +
              Hex(MakeHandle(i, s.gen)) + ", which is not locked");
        return nullptr;
      }
      if (s.memKind != kind || (atBase && b != lo)) break;
      return &s;
    }
    Fault(std::string(kOpNames[op]) + ": pointer is not " + (atBase ? "the start of" : "inside") +
          " a locked " + MemKindName(kind) + " block");
    return nullptr;
  }

  uint32_t NewMemory(MemKind kind, size_t bytes, Slot** outSlot) {
    size_t i = NewSlot(Kind::kMemory, std::string(MemKindName(kind)) + " memory");
    if (i == 0) return 0;
    Slot& s = slots[i];
    s.memKind = kind;
    s.bytes = std::max<size_t>(bytes, 8);
    s.storage.assign((s.bytes + 7) / 8, 0);
    *outSlot = &s;
    return MakeHandle(i, s.gen);
  }

  int64_t Now() const {
    return sc.clockStart + FloorDiv(clockMs.load(std::memory_order_relaxed), 1000);
  }

  const std::string* ErrorText(OcStatus code) {
    for (auto& [c, t] : sc.client.errorTexts)
      if (c == code) return t ? &*t : nullptr;
    static const std::vector<std::pair<OcStatus, std::string>> builtIn = {
        {OC_SIM_ERR_FILE_NOT_FOUND, "File does not exist"},
        {OC_SIM_ERR_NOT_FOUND, "Entry not found in index"},
        {OC_SIM_ERR_SERVER_NOT_FOUND, "Server not found"},
        {OC_SIM_ERR_NOT_CLUSTERED, "Server is not a member of a cluster"},
        {OC_SIM_ERR_NO_HISTORY, "Replication history is not available"},
        {OC_SIM_ERR_INVALID_HANDLE, "Invalid handle"},
        {OC_SIM_ERR_BAD_ARGUMENT, "Invalid argument"},
        {OC_SIM_ERR_BUFFER, "Buffer too small"},
        {OC_SIM_ERR_NO_USER, "User name not available"},
        {OC_SIM_ERR_NOT_DIRECTORY, "Not a directory"},
        {OC_SIM_ERR_BAD_TIME, "Invalid time"},
        {OC_SIM_ERR_INDEX, "List index out of range"},
        {OC_SIM_ERR_ITEM_NOT_FOUND, "Item not found"},
        {OC_SIM_ERR_FORMULA, "Formula error"},
        {OC_SIM_ERR_INJECTED, "Simulated failure"},
    };
    for (auto& [c, t] : builtIn)
      if (c == code) return &t;
    return nullptr;
  }

  const scenario::Server* FindServer(const char* name, size_t* outIndex = nullptr) {
    if (!name) return nullptr;
    for (size_t i = 0; i < sc.servers.size(); ++i)
      if (EqualNoCase(sc.servers[i].name, name)) {
        if (outIndex) *outIndex = i;
        return &sc.servers[i];
      }
    return nullptr;
  }
};

// The one model, made on first use.
Model& M();

void Count(Op op);

// Locks the model, counts the call and decides on an injected failure.
struct Call {
  std::lock_guard<std::mutex> lock;
  bool fail = false;
  bool fill = false;
  OcStatus status = 0;
  Call(Op op, const std::string& key, bool canFail = true) : lock(M().mu) {
    Count(op);
    if (canFail) fail = M().Inject(op, key, &status, &fill);
  }
};

void StampToTimeDate(int64_t stamp, OcTimeDate* out);
int64_t StampOf(const OcTimeDate* t);
// The local civil time of a stamp in the given zone; false for no time or
// one outside the years 1 to 9999.
bool Breakdown(int64_t stamp, int32_t tzMinutes, simtime::Civil* out);

}  // namespace simclient

#endif  // KOLVANE1_SIM_CLIENT_MODEL_H
