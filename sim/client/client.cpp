// The simulated Ostra client: every operation of host_interface.h over a
// model read from a scenario, and the checker that watches the extension's
// use of handles.
//
// One mutex guards the model. It is never held while the extension's code
// runs (handlers, search callbacks), so the extension may call back into the
// client from there. The clock is an atomic of its own: reading it is the
// notification fast path's only client cost besides the time difference.
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/host_interface.h"
#include "common/scenario.h"
#include "common/sim_time.h"
#include "sim_api.h"

namespace {

using scenario::Scenario;

// ---- Operations ------------------------------------------------------------

enum Op {
// Both tables come from the same list of operations: here each entry becomes an enumerator, and
// below it becomes a text. The two therefore stay in step, and the value of an Op is the index of
// its name in kOpNames. An operation added to operations.inc reaches both at once.
#define OP(name) k##name,
#include "operations.inc"
#undef OP
  // Stands after the last operation and so equals their number. It sizes the counter array of the
  // model and bounds the search in OpByName.
  kOpCount
};

// The texts are the bare operation names without the leading k of the enumerators. They are what
// scenario faults, SimCalls and the fault messages use.
const char* const kOpNames[] = {
#define OP(name) #name,
#include "operations.inc"
#undef OP
};

// The comparison is exact, case included. An unknown name gives -1, which SimCalls passes on as
// its own "no such operation" result.
int OpByName(const char* name) {
  for (int i = 0; i < kOpCount; ++i)
    if (strcmp(kOpNames[i], name) == 0) return i;
  return -1;
}

// ---- Small text helpers ------------------------------------------------------

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only the letters A to Z are folded. Bytes outside ASCII have to be identical, so the result does
// not depend on a locale.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Paths compare ignoring case and the kind of separator, as on the client's
// own system.
std::string PathKey(const std::string& path) {
  std::string k = path;
  // Both separators become a backslash and letters become lower case, so "Mail/JDoe.oxf" and
  // "mail\jdoe.oxf" give the same key. Only the separator kind is evened out: doubled separators
  // and ".." stay as written.
  for (char& c : k) c = c == '/' ? '\\' : LowerAscii(c);
  return k;
}

// Takes off one separator at most, so "C:\Data\" and "C:\Data" compare equal as folders, while a
// second trailing separator would remain.
std::string StripOneSeparator(const std::string& p) {
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) return p.substr(0, p.size() - 1);
  return p;
}

// Copies `text` into `buffer` of `capacity` bytes, always terminated. True
// when all of it fitted.
bool CopyText(const std::string& text, char* buffer, size_t capacity) {
  // With nowhere to write, not even the terminator can be stored. The copy then counts as fitting
  // only if there was nothing to copy.
  if (!buffer || capacity == 0) return text.empty();
  // One byte is set aside for the terminator. A text of 10 bytes into a capacity of 4 leaves 3
  // characters and the NUL, and the result is false.
  size_t n = std::min(text.size(), capacity - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

// A null pointer is shown as the bare word null, and a text is always in quotes, so a trace tells
// a missing argument from a text that reads "null". Backslashes are doubled, so paths show two for
// each one they hold.
std::string Quote(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' || *p == '"') out += '\\';
    out += *p;
  }
  return out + "\"";
}

// Fixed at eight digits, so a handle reads as its generation in the first four and its slot index
// in the last four.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Reads `count` consecutive NUL-terminated texts.
std::vector<std::string> TextBlock(const char* block, uint16_t count) {
  std::vector<std::string> out;
  const char* p = block;
  // Trusts the count: each text is walked to its NUL and the next begins right behind it, so the
  // block must really hold that many. A null block gives an empty list whatever the count says.
  for (uint16_t i = 0; p && i < count; ++i) {
    out.emplace_back(p);
    p += strlen(p) + 1;
  }
  return out;
}

// ---- Fixed arguments ---------------------------------------------------------
//
// Options, flags, capacities and reserved arguments for which the extension
// has exactly one right value. Each is compared as text, so a fault can show
// both sides the way the argument is best read.

struct Fixed {
  // Both sides are finished texts by the time CheckFixed sees them. Equality of the texts is the
  // whole test, so passed and expected must be formatted in the same way.
  const char* name;
  std::string passed, expected;
};

// For counts, capacities and options, which read best in decimal. The helpers IsHex and IsNull do
// the same for bit masks and for pointers that have to be null.
Fixed Is(const char* name, uint32_t passed, uint32_t expected) {
  return {name, std::to_string(passed), std::to_string(expected)};
}

// Four digits is a minimum width here, not a limit: a value above 0xFFFF is printed in full and so
// still differs from a 16-bit expectation.
Fixed IsHex(const char* name, uint32_t passed, uint32_t expected) {
  char a[16], b[16];
  snprintf(a, sizeof a, "0x%04X", passed);
  snprintf(b, sizeof b, "0x%04X", expected);
  return {name, a, b};
}

// The address itself is left out of the text, because it would change from run to run and make
// fault messages impossible to compare.
Fixed IsNull(const char* name, const void* passed) {
  return {name, passed ? "a pointer" : "null", "null"};
}

// A block of `count` consecutive NUL-terminated texts; read only when the
// count is the expected one, so a wrong count cannot send it past the end.
Fixed IsBlock(const char* name, const char* block, uint16_t count,
              std::initializer_list<const char*> expected) {
  std::string want;
  // Texts are quoted and joined by one space, so two items read as "MailServer" "MailFile". The
  // block that was passed is put together the same way below, which makes order and letter case
  // count.
  for (const char* t : expected) want += (want.empty() ? "" : " ") + Quote(t);
  if (!block) return {name, "null", want};
  if (count != expected.size()) return {name, want, want};  // the count's own check reports it
  std::string got;
  for (const std::string& t : TextBlock(block, count))
    got += (got.empty() ? "" : " ") + Quote(t.c_str());
  return {name, got, want};
}

// ---- Handles -----------------------------------------------------------------

enum class Kind : uint8_t { kFree, kMemory, kDatabase, kNote, kRegistration };
// Each kind of block has its own layout. LockedBlock compares this value, so a pointer into one
// kind of block is refused by calls meant for another.
enum class MemKind : uint8_t { kLookup, kHistory, kFormula, kCluster };
// Decides what a database handle can do: finding a file by replica id works on kDirectory, while
// notes and replication history exist on kLocal.
enum class DbKind : uint8_t { kDirectory, kLocal, kServer };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kMemory: return "memory";
    case Kind::kDatabase: return "database";
    case Kind::kNote: return "note";
    case Kind::kRegistration: return "registration";
    default: return "free";
  }
}

const char* MemKindName(MemKind k) {
  switch (k) {
    case MemKind::kLookup: return "lookup";
    case MemKind::kHistory: return "history";
    case MemKind::kFormula: return "formula";
    default: return "cluster";
  }
}

// Offsets count bytes from the start of the memory block. They are how a pointer handed to the
// extension is recognised again later: the calls subtract the base of the block and look for an
// equal offset.
struct LookupMatch {
  size_t offset;
  // Holds an entry for each requested item in the order of the request, empty when the user has no
  // such item. OcLookupItemText can therefore index it directly with the item number.
  std::vector<std::vector<std::string>> items;  // per requested item, its values
};
struct LookupName {
  size_t offset;
  std::vector<LookupMatch> matches;
};
// Position and length of one cluster entry in its block. The length is needed because the
// characters there have no terminator.
struct ListEntry {
  size_t offset;
  uint16_t length;
};

struct Slot {
  // Raised each time the slot is handed out and kept when it is released. A handle carries the
  // generation it was made with, so an old handle to a reused slot no longer matches.
  uint16_t gen = 0;
  Kind kind = Kind::kFree;
  // Survives the release together with releasedBy, so the fault for a stale handle can say what it
  // used to be and which call gave it back.
  std::string what;      // for messages: "history memory", "database mail\jdoe.oxf"
  std::string releasedBy;
  // Set once SimCheckHandles has reported the handle as left open, so that later checks stay
  // silent about it. A reused slot starts again with false.
  bool leakReported = false;
  // memory
  MemKind memKind = MemKind::kLookup;
  // Words of 64 bits rather than bytes, so that the pointer from OcMemLock is aligned for the
  // 8-byte values a block may hold.
  std::vector<uint64_t> storage;  // 8-byte aligned bytes
  size_t bytes = 0;
  // Locks nest: each OcMemLock adds one and each OcMemUnlock takes one away. Pointers into the
  // block are accepted while this is above zero.
  int locks = 0;
  std::vector<LookupName> lookup;
  std::vector<ListEntry> list;
  // database
  DbKind dbKind = DbKind::kDirectory;
  // Its meaning follows dbKind: an index into the local databases, or into the servers. An open
  // note stores the index of its local database here too, so reading items does not go through the
  // database handle.
  size_t index = 0;   // local database, or server
  size_t index2 = 0;  // database of the server
  std::string path;
  // note
  uint32_t db = 0;
  // Position of the note in the list of its database, not its note id. It holds as long as the
  // scenario is not replaced.
  size_t note = 0;
  // registration
  uint16_t notification = 0;
  OcNotificationHandler handler = nullptr;

  uint8_t* base() { return reinterpret_cast<uint8_t*>(storage.data()); }
};

// The generation fills the upper 16 bits and the slot index the lower 16. Slot 5 in generation 2
// gives 0x00020005. Since neither part is 0 for an issued handle, no such handle equals 0, the
// "none" value.
uint32_t MakeHandle(size_t index, uint16_t gen) { return uint32_t(gen) << 16 | uint32_t(index); }

// ---- The model -----------------------------------------------------------------

thread_local int t_deliveries = 0;  // nesting depth of SimDeliver on this thread
// True from the MailServer query that opens a survey until the outermost handler returns. While it
// is set, Inject counts calls towards the fail-call.
thread_local bool t_inSurvey = false;
// The survey this thread's current delivery runs (an index into
// Model::surveyRecords), or -1; and the simulated time the delivery has
// spent waiting on servers.
thread_local long t_survey = -1;
// Set to zero at the start of an outermost handler call and raised by ToServer. It is copied into
// the survey record when that handler returns.
thread_local int64_t t_heldMs = 0;

// What one survey asked of servers, and how long it kept its thread.
struct SurveyRecord {
  // Raised by Model::ToServer before the operation itself runs, so requests to unknown servers and
  // calls that then fail are counted as well.
  uint32_t lookups = 0, serverOpens = 0, clusterQueries = 0;
  int64_t heldMs = 0;
};

// The kinds of call that go to a server.
enum class ServerCall { kLookup, kOpen, kCluster };

// Enough of what was delivered to say, after a run without a survey, which
// step the extension never got past. Sequence numbers order the deliveries.
struct DeliveryLog {
  // A delivery counts once here however many handlers received it, and not at all when nobody was
  // registered for its notification.
  uint64_t count = 0;           // deliveries that reached a handler
  uint64_t first73 = 0;         // 0: none
  uint64_t firstCache = 0;      // first 63 naming the cache file
  uint64_t firstCacheAfter73 = 0;
  uint64_t first69 = 0;
  // Kept so that SimNoSurveyReason can quote the path. It explains the case where a cache path was
  // delivered but written with forward slashes and therefore did not count.
  std::string slashedPath;      // a 63 path naming the cache file with '/'
  uint64_t dataDirectoryAsked = 0, dataDirectoryGiven = 0;
};

// The rule by which the extension knows the desktop cache: the whole name,
// or a path whose last parts are a backslash and the name, ignoring case.
bool PathNamesCacheFile(const std::string& path, char separator) {
  // The separator decides the outcome: "C:\Data\Cache.oxw" matches with a backslash,
  // "C:/Data/Cache.oxw" does not. "mycache.oxw" matches with neither, because a longer path needs
  // a separator right before the name. The combination of separator and name is looked for
  // anywhere in the path.
  std::string lower;
  for (char c : path) lower += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return lower == "cache.oxw" || lower.find(std::string(1, separator) + "cache.oxw") != std::string::npos;
}

// Rounds towards minus infinity, where plain division would round towards zero. With a clock at
// -1500 ms, FloorDiv(-1500, 1000) is -(2499 / 1000) = -2, whereas -1500 / 1000 is -1. This keeps
// seconds even in length across the start of the clock. b has to be positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Fields that are neither atomic nor part of the trace are guarded by mu. Its member functions do
// not lock for themselves, apart from Reset with the trace lock, so callers of Inject, Resolve,
// NewSlot and the like must already hold mu.
struct Model {
  std::mutex mu;
  Scenario sc;
  bool configured = false;
  std::string work, dataReported, dataFolder, programReported;

  std::vector<Slot> slots{1};  // slot 0 is never used: handle 0 is "none"
  // Used as a queue: released slots join at the back and are reused from the front, so the slot
  // that has been free the longest goes first.
  std::deque<size_t> freeSlots;
  // Faults gather here and stay until SimCheckHandles reports and clears them. Recording one does
  // not by itself change what the operation returns.
  std::vector<std::string> faults;  // handle faults not yet handed out
  // Runs parallel to the faults of the scenario, index by index. Reset gives it the matching
  // length, which Inject relies on.
  std::vector<uint32_t> faultHits;  // per scenario fault, matching calls so far
  uint16_t nextExtensionId = 1;
  // The ids that were really issued. OcRegisterHandler refuses an id that is not among them.
  std::vector<uint16_t> extensionIds;

  // Number, counted from 1 over all surveys since SimConfigure, of the call that is to fail. Zero
  // switches this off.
  uint32_t failCall = 0;
  OcStatus failStatus = OC_SIM_ERR_INJECTED;
  uint32_t surveyCalls = 0;
  std::string failCallReport;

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
  // Goes on rising across SimConfigure and SimTakeTrace, so the order of calls stays right even
  // for one that was under way at the time.
  std::atomic<uint64_t> traceSeq{0};
  // Separate from mu, so adding a trace line does not contend with the model. Reset takes it while
  // holding mu, so code that holds traceMu must not go on to lock mu, or two threads could wait
  // for each other.
  std::mutex traceMu;
  std::vector<std::pair<uint64_t, std::string>> traceLines;

  Model() {
    for (auto& c : calls) c.store(0);
  }

  // Requires that sc already holds the new scenario, because the hit counters are sized from it,
  // and that mu is held. All slots go, including registrations, so handlers have to be registered
  // again. The generations start over as well, so handles from before must not be used afterwards.
  // checkArguments and the tracing switch are left as they are.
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
    // Outside a survey t_survey is -1 and no record is touched. The upper bound matters when the
    // records were cleared while this thread was still inside a delivery.
    if (t_survey >= 0 && size_t(t_survey) < surveyRecords.size()) {
      SurveyRecord& r = surveyRecords[size_t(t_survey)];
      (kind == ServerCall::kLookup ? r.lookups : kind == ServerCall::kOpen ? r.serverOpens
                                                                         : r.clusterQueries)++;
    }
    // An unknown or empty server name yields no server and therefore no latency, though the
    // request has been counted above.
    const scenario::Server* srv = FindServer(server.c_str());
    if (srv && srv->latencyMs) {
      // The clock moves for everybody, while the held time belongs to this thread and grows only
      // inside a delivery. With a latency of 3000 ms, the next reading of the clock is 3 seconds
      // later and the delivery is charged 3000 ms.
      clockMs.fetch_add(srv->latencyMs);
      if (t_deliveries > 0) t_heldMs += srv->latencyMs;
    }
  }

  void Fault(const std::string& text) { faults.push_back(text); }

  // Records a fault for each fixed argument that differs from what the
  // extension has to pass. Called with `mu` held.
  void CheckFixed(Op op, std::initializer_list<Fixed> args) {
    // Operations call this before they act on an injected failure, so a wrong argument is noticed
    // even on a call that is made to fail. It records faults and does not change the result of the
    // call.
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
    // Remembers that a fault has been chosen. The loop still runs to the end, because later faults
    // that match have to count this call too.
    bool fired = false;
    for (size_t i = 0; i < sc.faults.size(); ++i) {
      const auto& f = sc.faults[i];
      // A fault names its operation exactly, but its argument without regard to case. Without an
      // argument it matches calls of the operation whatever their key.
      if (f.op != kOpNames[op]) continue;
      if (f.hasArg && !EqualNoCase(f.arg, key)) continue;
      // nth 0 fires on each matching call, while nth 3 fires on the third one alone. When several
      // faults are due at the same call, the first in scenario order gives the status.
      uint32_t hit = ++faultHits[i];
      if (!fired && (f.nth == 0 || f.nth == hit)) {
        fired = true;
        *status = f.status;
        *fill = f.fill;
      }
    }
    // The count goes up even if a scenario fault has already fired, so call numbers stay the same
    // whatever else fails. If that fault falls on the very call chosen by failCall, it takes
    // precedence and no report of the fail-call is left.
    if (t_inSurvey) {
      ++surveyCalls;
      if (failCall != 0 && surveyCalls == failCall && !fired) {
        fired = true;
        *status = failStatus;
        failCallReport = "call " + std::to_string(failCall) + " of the surveys failed: " +
                         kOpNames[op] + (key.empty() ? std::string() : "(" + key + ")");
      }
    }
    return fired;
  }

  size_t NewSlot(Kind kind, const std::string& what) {
    size_t i;
    // Reuse a slot only when enough others are free, so a stale handle
    // usually finds its slot still empty and the fault names what it was.
    if (freeSlots.size() > 32) {
      // More than 32 slots must be free before one is reused. After a release, the slot therefore
      // stays empty until at least 32 others have been released behind it, and a use of the old
      // handle in that time is reported by name.
      i = freeSlots.front();
      freeSlots.pop_front();
    } else {
      // The index has to fit into 16 bits and slot 0 is not given out, which leaves slots 1 to
      // 65534. Index 0 as the result means failure, and each caller has to check for it.
      if (slots.size() >= 0xFFFF) {
        Fault("the client ran out of handles (65534 in use)");
        return 0;
      }
      // Growing the vector moves the Slot objects, so a Slot pointer or reference obtained earlier
      // is no longer valid after NewSlot. The storage buffers are handed over in the move and keep
      // their addresses, so pointers the extension got from OcMemLock stay good.
      slots.emplace_back();
      i = slots.size() - 1;
    }
    Slot& s = slots[i];
    uint16_t gen = uint16_t(s.gen + 1);
    // The generation wraps from 65535 to 0, and 0 is skipped so that the upper half of a handle is
    // never empty.
    if (gen == 0) gen = 1;
    // Clears what the previous owner left, such as path, lookup results and the leak mark, before
    // the new identity is written.
    s = Slot{};
    s.gen = gen;
    s.kind = kind;
    s.what = what;
    return i;
  }

  void Release(size_t i, Op op) {
    Slot& s = slots[i];
    // The assignment below would wipe generation and description, so both are carried over. The
    // unchanged generation lets Resolve recognise the old handle and report it as already
    // released. The contents of a memory block are given up here.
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
    // Undoes MakeHandle. The tests that follow go from the least to the most specific, so that
    // each kind of misuse gets its own message: no handle, never issued, reused, released, wrong
    // kind.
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
    // This has to come before the test for a free slot. With another generation, the description
    // in the slot belongs to a later handle and would name the wrong thing.
    if (s.gen != gen) {
      Fault(head + "stale handle: its slot has been reused since");
      return nullptr;
    }
    if (s.kind == Kind::kFree) {
      Fault(head + "stale handle: the " + s.what + " was already released by " + s.releasedBy);
      return nullptr;
    }
    // The handle is live but of another kind, such as a note handle passed to OcDbClose. The
    // message names both kinds, and the handle remains open.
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
    // The extension passes bare pointers, so the block is found by asking each live memory slot
    // whether the address lies in its range. The range includes the first byte and excludes the
    // one after the last.
    for (size_t i = 1; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.kind != Kind::kMemory || s.bytes == 0) continue;
      const uint8_t* lo = s.base();
      if (b < lo || b >= lo + s.bytes) continue;
      // A pointer kept after the last OcMemUnlock still lies in the block, so this case gets its
      // own message with the handle to look for.
      if (s.locks == 0) {
        Fault(std::string(kOpNames[op]) + ": pointer into " + s.what + " " +
              Hex(MakeHandle(i, s.gen)) + ", which is not locked");
        return nullptr;
      }
      // The address belongs to this block, so no other can match. A wrong kind, or an inner
      // address where the start is due, leaves the loop for the general fault below.
      if (s.memKind != kind || (atBase && b != lo)) break;
      return &s;
    }
    Fault(std::string(kOpNames[op]) + ": pointer is not " + (atBase ? "the start of" : "inside") +
          " a locked " + MemKindName(kind) + " block");
    return nullptr;
  }

  // The caller gets a handle and, through outSlot, the slot to fill. That pointer holds until the
  // next slot is created, so the block has to be filled before any other handle is made.
  uint32_t NewMemory(MemKind kind, size_t bytes, Slot** outSlot) {
    size_t i = NewSlot(Kind::kMemory, std::string(MemKindName(kind)) + " memory");
    if (i == 0) return 0;
    Slot& s = slots[i];
    s.memKind = kind;
    // At least 8 bytes, so that an empty result still has an address of its own and can be locked
    // and found by LockedBlock.
    s.bytes = std::max<size_t>(bytes, 8);
    // Rounded up to whole words and zeroed. A block of 46 bytes takes (46 + 7) / 8 = 6 words, that
    // is 48 bytes, while the size on record remains 46.
    s.storage.assign((s.bytes + 7) / 8, 0);
    *outSlot = &s;
    return MakeHandle(i, s.gen);
  }

  int64_t Now() const {
    // Stamps count whole seconds, so milliseconds of server latency show only once they add up to
    // a full second.
    return sc.clockStart + FloorDiv(clockMs.load(std::memory_order_relaxed), 1000);
  }

  const std::string* ErrorText(OcStatus code) {
    // The scenario is asked first, so it can replace a built-in text. An entry without a value
    // means that the code has no text at all, and the built-in table is then not consulted.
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
    // The first server of that name wins. outIndex is written on success alone.
    for (size_t i = 0; i < sc.servers.size(); ++i)
      if (EqualNoCase(sc.servers[i].name, name)) {
        if (outIndex) *outIndex = i;
        return &sc.servers[i];
      }
    return nullptr;
  }
};

Model& M() {
  // A local static is set up once, on first use, even when several threads arrive together.
  static Model* model = new Model;  // never destroyed: handlers may outlive exit
  return *model;
}

// Relaxed order is enough, because the counter stands for itself and no other data is read on the
// strength of it.
void Count(Op op) { M().calls[op].fetch_add(1, std::memory_order_relaxed); }

// Locks the model, counts the call and decides on an injected failure.
struct Call {
  // Declared first, so the mutex is taken before the call is counted and released after everything
  // else. It lasts as long as the Call object, that is to the end of the operation. The mutex is
  // not recursive, so nothing may lock the model again while a Call is alive.
  std::lock_guard<std::mutex> lock;
  bool fail = false;
  // Set for a fault that fails but still delivers. The operations that honour it do their work,
  // fill their outputs and then return the status of the fault. With fail alone they return early.
  bool fill = false;
  OcStatus status = 0;
  Call(Op op, const std::string& key, bool canFail = true) : lock(M().mu) {
    Count(op);
    if (canFail) fail = M().Inject(op, key, &status, &fill);
  }
};

// OcFormulaCompile accepts this text and nothing else, down to case and spacing. Its 38 characters
// are also the textLength the extension has to pass.
const char kFormula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";

// The result flags of a note as the formula evaluates on it, unless the
// scenario sets them. Text comparison in formulas ignores case.
uint8_t ResultFlags(const scenario::Note& note) {
  // A negative value stands for "not set by the scenario". Anything else, 0 included, replaces the
  // evaluation below.
  if (note.resultFlags >= 0) return uint8_t(note.resultFlags);
  // The first item called $Title decides, and later ones of that name are not looked at. A time
  // value does not equal a text, and a note without the item does not match.
  for (auto& item : note.items)
    if (EqualNoCase(item.name, "$Title"))
      return !item.isTime && EqualNoCase(item.text, "$TemplateBuild") ? OC_MATCH_FLAG_MATCHES : 0;
  return 0;
}

void StampToTimeDate(int64_t stamp, OcTimeDate* out) {
  // The low half goes into word 0 and the high half into word 1. Going through an unsigned type
  // keeps the bits of a negative stamp, so StampOf gives back the same value.
  uint64_t v = uint64_t(stamp);
  out->word[0] = uint32_t(v);
  out->word[1] = uint32_t(v >> 32);
}

int64_t StampOf(const OcTimeDate* t) {
  return int64_t(uint64_t(t->word[0]) | uint64_t(t->word[1]) << 32);
}

bool Breakdown(int64_t stamp, int32_t tzMinutes, simtime::Civil* out) {
  // Stamp 0 means "no time" and has no calendar date. Callers turn the false result into
  // OC_SIM_ERR_BAD_TIME or show the raw words.
  if (stamp == 0) return false;
  // The stamp is moved to the epoch of the calendar functions and then to local time. The zone is
  // in minutes, positive towards later local times: 120 adds 7200 seconds.
  int64_t local = stamp - simtime::kStampBias + int64_t(tzMinutes) * 60;
  // Limits the result to the years 1 to 9999, so the year fits the four digits of the texts made
  // from it. The upper limit is the first second of year 10000 and is itself excluded. The limits
  // apply to local time, after the zone.
  const int64_t lo = simtime::DaysFromCivil(1, 1, 1) * 86400;
  const int64_t hi = simtime::DaysFromCivil(10000, 1, 1) * 86400;
  if (local < lo || local >= hi) return false;
  *out = simtime::CivilFromSeconds(local);
  return true;
}

}  // namespace

// =============================================================================
// The simulator's own interface.

extern "C" {

SIM_API int SimConfigure(const char* text, size_t length, const char* name, const SimPaths* paths,
                         char* error, size_t errorCapacity) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  try {
    // If parsing throws, the assignment does not happen and the previous scenario stays in force.
    // The exception is turned into a text here and does not cross the C interface.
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
  for (auto& f : m.sc.faults) {
    // Trailing separators are taken off the folder first, because the script writes its own after
    // the token. With the folder "C:\Data\", "<data>\a.oxf" becomes "C:\Data\a.oxf" rather than
    // having two separators. Without this, the argument would not equal the path the extension
    // passes.
    auto expand = [&](const std::string& token, std::string value) {
      while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
      for (size_t at; (at = f.arg.find(token)) != std::string::npos;) f.arg.replace(at, token.size(), value);
    };
    expand("<data>", m.dataReported);
    expand("<program>", m.programReported);
    expand("<work>", m.work);
  }
  // OcDataDirectory copies with a capacity of 261 and OcProgramDirectory with 260, terminator
  // included. These limits make sure that neither path is ever cut short.
  if (m.dataReported.size() > 260 || m.programReported.size() > 259) {
    CopyText(std::string(name ? name : "scenario") +
                 ": the data or program directory is too long for the client's buffers",
             error, errorCapacity);
    return 0;
  }
  // Has to follow the parsing, as it sizes the fault counters from the new scenario.
  m.Reset();
  m.configured = true;
  return 1;
}

SIM_API void SimSetFailCall(uint32_t n, OcStatus status) {
  std::lock_guard<std::mutex> lock(M().mu);
  // SimConfigure clears this setting, so it has to be made after the scenario is loaded. The
  // number counts calls from the survey's MailServer query onwards, that query being call 1 of the
  // first survey.
  M().failCall = n;
  M().failStatus = status;
}

SIM_API int SimFailCallFired(SimTextFn report, void* context) {
  std::lock_guard<std::mutex> lock(M().mu);
  if (M().failCallReport.empty()) return 0;
  // The callback runs while the model is locked, so it must not call back into functions that lock
  // the model.
  if (report) report(context, M().failCallReport.c_str());
  return 1;
}

SIM_API uint32_t SimSurveyCalls(void) {
  std::lock_guard<std::mutex> lock(M().mu);
  return M().surveyCalls;
}

// Sets the clock outright, so latency that servers have added so far is discarded. SimAdvanceClock
// adds to the current value instead and keeps it. Negative arguments are possible in both.
SIM_API void SimSetClock(int32_t secondsAfterStart) { M().clockMs.store(int64_t(secondsAfterStart) * 1000); }
SIM_API void SimAdvanceClock(int32_t seconds) { M().clockMs.fetch_add(int64_t(seconds) * 1000); }
SIM_API int32_t SimClock(void) { return int32_t(FloorDiv(M().clockMs.load(), 1000)); }
SIM_API int64_t SimClockMs(void) { return M().clockMs.load(); }

SIM_API uint32_t SimDeliver(uint16_t id, const char* path, OcStatus* results, uint32_t capacity) {
  // Handlers are copied out under the lock and called after it is released. A handler may
  // therefore register others during the delivery, and those are not called for this one.
  std::vector<OcNotificationHandler> handlers;
  {
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto& s : m.slots)
      if (s.kind == Kind::kRegistration && s.notification == id) handlers.push_back(s.handler);
    // A delivery nobody is registered for leaves no trace in the log, so the log shows what the
    // extension could have heard.
    if (!handlers.empty()) {
      DeliveryLog& d = m.delivered;
      uint64_t seq = ++m.deliverySeq;
      ++d.count;
      if (id == OC_NOTIFY_CLIENT_READY && !d.first73) d.first73 = seq;
      if (id == OC_NOTIFY_CLIENT_EXIT && !d.first69) d.first69 = seq;
      if (id == OC_NOTIFY_DATABASE_OPEN && path) {
        // The backslash form is tried first and is the one that counts. The slash form is merely
        // remembered, and only the first of its kind, for the explanation in SimNoSurveyReason.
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
  // The handler gets a writable copy, so what it does to the text cannot reach the caller's
  // string. Handlers of one delivery share that copy and the argument list, while each has a
  // record of its own. A missing path is passed on as null.
  void* args[2] = {path ? &pathCopy[0] : nullptr, nullptr};
  uint32_t n = 0;
  for (auto handler : handlers) {
    OcNotificationRecord record;
    memset(&record, 0, sizeof record);
    record.id = id;
    record.args = args;
    // Only the outermost call resets the survey state of the thread. A delivery made from within a
    // handler adds its waiting time to the outer one and may belong to the same survey.
    if (t_deliveries++ == 0) {
      t_heldMs = 0;
      t_survey = -1;
    }
    OcStatus r = handler(&record);
    // The survey ends with the outermost handler. The held time covers everything this handler
    // call waited for, including what came before the MailServer query.
    if (--t_deliveries == 0) {
      t_inSurvey = false;
      if (t_survey >= 0) {
        std::lock_guard<std::mutex> lock(M().mu);
        if (size_t(t_survey) < M().surveyRecords.size())
          M().surveyRecords[size_t(t_survey)].heldMs = t_heldMs;
      }
      t_survey = -1;
    }
    // The number of handlers called is returned even when it exceeds the capacity. Results beyond
    // the capacity are dropped, so the caller can notice that the array was too small.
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
    // Registrations are expected to stay for the life of the client and are not leaks. Handles
    // that were reported before are passed over.
    if (s.leakReported || s.kind == Kind::kFree || s.kind == Kind::kRegistration) continue;
    s.leakReported = true;
    std::string h = Hex(MakeHandle(i, s.gen));
    if (s.kind == Kind::kMemory)
      m.Fault(s.what + " " + h + " not freed" + (s.locks ? " (and still locked)" : ""));
    else if (s.kind == Kind::kDatabase)
      m.Fault(s.what + " " + h + " not closed");
    else
      m.Fault(s.what + " " + h + " not closed");
  }
  // Covers the leaks just found together with the misuse recorded since the last check. The list
  // is emptied even without a callback, so each fault is handed out once. The callback runs with
  // the model locked.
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
  // An unknown or missing name gives -1, so a caller can tell a misspelt operation from one that
  // was not called, which gives 0.
  int op = operation ? OpByName(operation) : -1;
  return op < 0 ? -1 : int64_t(M().calls[op].load());
}

// =============================================================================
// The client operations.

// ---- Registration ------------------------------------------------------------

static OcStatus ServeCreateExtensionId(uint16_t* outId) {
  // An operation without arguments worth matching passes an empty key. A scenario fault that names
  // an argument then matches only if that argument is empty.
  Call c(kOcCreateExtensionId, "");
  if (c.fail) return c.status;
  if (!outId) return OC_SIM_ERR_BAD_ARGUMENT;
  *outId = M().nextExtensionId++;
  M().extensionIds.push_back(*outId);
  return 0;
}

static OcStatus ServeRegisterHandler(uint16_t notificationId, uint16_t option,
                                             OcNotificationHandler handler, uint16_t extensionId,
                                             OcRegistration* outRegistration) {
  // The key is the notification number, so a scenario can let the registration for 63 fail and the
  // others succeed.
  Call c(kOcRegisterHandler, std::to_string(notificationId));
  if (notificationId == OC_NOTIFY_DATABASE_OPEN)
    M().CheckFixed(kOcRegisterHandler, {Is("option", option, 2)});
  else if (notificationId == OC_NOTIFY_CLIENT_READY || notificationId == OC_NOTIFY_CLIENT_EXIT)
    M().CheckFixed(kOcRegisterHandler, {Is("option", option, 1)});
  if (c.fail) return c.status;
  Model& m = M();
  if (!handler || !outRegistration) return OC_SIM_ERR_BAD_ARGUMENT;
  // Checked against the list of issued ids rather than against a range. Passing an unknown one is
  // both a failure of the call and a recorded fault.
  if (std::find(m.extensionIds.begin(), m.extensionIds.end(), extensionId) == m.extensionIds.end()) {
    m.Fault("OcRegisterHandler: extension id " + std::to_string(extensionId) +
            " was not issued by OcCreateExtensionId");
    return OC_SIM_ERR_BAD_ARGUMENT;
  }
  // The registration lives in a slot like other handles. SimDeliver finds handlers by walking the
  // slots, so nothing more is needed to make the handler active.
  size_t i = m.NewSlot(Kind::kRegistration, "registration for " + std::to_string(notificationId));
  if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  m.slots[i].notification = notificationId;
  m.slots[i].handler = handler;
  // Counted only after everything has succeeded, so SimNoSurveyReason can read a zero as a
  // registration that failed or was not attempted.
  if (notificationId == OC_NOTIFY_DATABASE_OPEN) ++m.registrationsMade[0];
  if (notificationId == OC_NOTIFY_CLIENT_READY) ++m.registrationsMade[1];
  if (notificationId == OC_NOTIFY_CLIENT_EXIT) ++m.registrationsMade[2];
  *outRegistration = MakeHandle(i, m.slots[i].gen);
  return 0;
}

// ---- Environment -------------------------------------------------------------

static void ServeDataDirectory(char* buffer) {
  Call c(kOcDataDirectory, "");
  if (!buffer) return;
  // The conditional produces a temporary copy, and binding it to a const reference keeps that copy
  // alive to the end of the function. An injected failure shows as an empty directory, because the
  // operation has no status to return.
  const std::string& given = c.fail ? std::string() : M().dataReported;
  CopyText(given, buffer, 261);
  // An answer that was empty raises "asked" but not "given". SimNoSurveyReason uses the difference
  // to say that the extension never learned its data directory.
  ++M().delivered.dataDirectoryAsked;
  if (!given.empty()) ++M().delivered.dataDirectoryGiven;
}

static void ServeProgramDirectory(char* buffer) {
  Call c(kOcProgramDirectory, "");
  if (!buffer) return;
  CopyText(c.fail ? std::string() : M().programReported, buffer, 260);
}

static int ServeConfigVariable(const char* name, char* buffer, uint16_t capacity) {
  Model& m = M();
  std::string key = name ? name : "";
  // Asking for this variable is taken as the sign that a survey begins. Only inside a delivery
  // does it open a survey on the thread, while the total counts it in any case.
  bool survey = EqualNoCase(key, "MailServer");
  if (survey) {
    m.surveys.fetch_add(1);
    // A survey starts with this call and lasts until the handler returns.
    if (t_deliveries > 0) t_inSurvey = true;
  }
  // The flag was set before this line on purpose: Inject runs in this constructor, so the query
  // itself is already call 1 of the survey and can be made to fail.
  Call c(kOcConfigVariable, key);
  // The index is taken from the size before the record is added, under the lock held by the Call.
  // A further query in the same delivery finds t_survey set and keeps using the first record.
  if (survey && t_deliveries > 0 && t_survey < 0) {
    t_survey = long(m.surveyRecords.size());
    m.surveyRecords.emplace_back();
  }
  m.CheckFixed(kOcConfigVariable, {Is("capacity", capacity, 257)});
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail || !name) return 0;
  // The first entry of that name counts, compared without case. A value too long for the buffer is
  // cut and still reported as found.
  for (auto& [k, v] : m.sc.client.config)
    if (EqualNoCase(k, key)) {
      CopyText(v, buffer, capacity);
      return 1;
    }
  return 0;
}

static OcStatus ServeUserName(char* buffer) {
  Call c(kOcUserName, "");
  if (!buffer) return OC_SIM_ERR_BAD_ARGUMENT;
  buffer[0] = '\0';
  // A fault with fill runs on and copies the name but still returns the status of the fault. This
  // tests whether the extension believes the status rather than the buffer.
  if (c.fail && !c.fill) return c.status;
  if (!M().sc.client.hasUser) return c.fail ? c.status : OC_SIM_ERR_NO_USER;
  CopyText(M().sc.client.user, buffer, 257);
  return c.fail ? c.status : 0;
}

static uint16_t ServeErrorText(const void* reserved, OcStatus code, char* buffer,
                                       uint16_t capacity) {
  // The code is the key. The expected code below is the same code without its flag bits and
  // reduced to 16 bits, so a fault is recorded when the extension forgets to strip them.
  Call c(kOcErrorText, std::to_string(code));
  M().CheckFixed(kOcErrorText, {IsNull("reserved", reserved), Is("capacity", capacity, 256),
                                IsHex("code", code, code & ~OC_STATUS_FLAG_BITS & 0xFFFFu)});
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail || !buffer || capacity == 0) return 0;
  const std::string* text = M().ErrorText(code);
  // A code without text and one with an empty text both give length 0 and an empty buffer, which
  // the caller cannot tell apart.
  if (!text || text->empty()) return 0;
  CopyText(*text, buffer, capacity);
  // Measured after copying, so for a text that was cut it is the length of what is in the buffer.
  return uint16_t(strlen(buffer));
}

// ---- Time ----------------------------------------------------------------------

static void ServeCurrentTime(OcTimeDate* outNow) {
  // Uses neither a Call nor the lock: nothing is counted and no failure can be injected. The time
  // comes from the atomic clock.
  if (outNow) StampToTimeDate(M().Now(), outNow);
}

static int32_t ServeTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  if (!a || !b) return 0;
  // The result is a minus b in seconds, positive when a is later. It is computed in 64 bits and
  // then held to the 32-bit range, so stamps far apart give the nearest limit instead of a wrapped
  // value with the wrong sign.
  int64_t d = StampOf(a) - StampOf(b);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return int32_t(d);
}

static OcStatus ServeTimeBreakdown(OcBrokenDownTime* record) {
  Call c(kOcTimeBreakdown, "");
  if (!record) return OC_SIM_ERR_BAD_ARGUMENT;
  if (c.fail) return c.status;
  simtime::Civil t;
  // The stamp comes in through the same record that receives the parts. On failure the other
  // fields keep what they held before.
  if (!Breakdown(StampOf(&record->stamp), M().sc.tzOffsetMinutes, &t)) return OC_SIM_ERR_BAD_TIME;
  record->year = t.year;
  record->month = t.month;
  record->day = t.day;
  record->weekday = t.weekday + 1;  // 1 = Sunday
  record->hour = t.hour;
  record->minute = t.minute;
  record->second = t.second;
  record->hundredths = 0;
  record->dst = 0;
  record->zone = M().sc.tzOffsetMinutes;
  return 0;
}

static OcStatus ServeTimeToText(const void* reserved1, const void* reserved2,
                                        const OcTimeDate* time, char* buffer, uint16_t capacity,
                                        uint16_t* outLength) {
  Call c(kOcTimeToText, "");
  M().CheckFixed(kOcTimeToText, {IsNull("reserved1", reserved1), IsNull("reserved2", reserved2),
                                 Is("capacity", capacity, 81)});
  if (outLength) *outLength = 0;
  if (buffer && capacity) buffer[0] = '\0';
  // Length and buffer are already cleared here, so a plain failure leaves an empty text. A fault
  // with fill goes on and writes the real one.
  if (c.fail && !c.fill) return c.status;
  if (!time || !buffer || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  simtime::Civil t;
  if (!Breakdown(StampOf(time), M().sc.tzOffsetMinutes, &t)) return c.fail ? c.status : OC_SIM_ERR_BAD_TIME;
  char text[64];
  // The text is 19 characters long, as in "05.03.2024 14:07:09", and needs a capacity of 20 with
  // the terminator. Breakdown limits the year to four digits, which keeps the width constant.
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
           t.minute, t.second);
  bool fits = CopyText(text, buffer, capacity);
  if (outLength) *outLength = uint16_t(strlen(buffer));
  if (c.fail) return c.status;
  return fits ? 0 : OC_SIM_ERR_BUFFER;
}

// ---- Memory handles --------------------------------------------------------------

static void* ServeMemLock(OcMemHandle handle) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemLock);
  size_t index;
  // Resolved before the injection, because the kind of the block is the key a scenario fault
  // names, such as "history".
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemLock, &index);
  OcStatus st;
  bool fill;
  // Inject stands first in the condition, so the call is counted for faults and surveys even with
  // a bad handle. A failed lock leaves the lock count alone, so it needs no unlock.
  if (m.Inject(kOcMemLock, s ? MemKindName(s->memKind) : "", &st, &fill) || !s) return nullptr;
  ++s->locks;
  return s->base();
}

static void ServeMemUnlock(OcMemHandle handle) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemUnlock);
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemUnlock);
  if (!s) return;
  // One unlock too many is a fault of its own, and the count stays at 0 rather than going
  // negative.
  if (s->locks == 0) {
    m.Fault("OcMemUnlock(" + Hex(handle) + "): the " + s->what + " is not locked");
    return;
  }
  --s->locks;
}

static void ServeMemFree(OcMemHandle handle) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemFree);
  if (handle == 0) return;  // freeing "no handle" is harmless
  size_t index;
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemFree, &index);
  if (!s) return;
  // Freeing a locked block is recorded but carried out all the same. Otherwise the handle would be
  // reported a second time as a leak.
  if (s->locks != 0)
    m.Fault("OcMemFree(" + Hex(handle) + "): the " + s->what + " is freed while still locked");
  m.Release(index, kOcMemFree);
}

// ---- Directory lookup ----------------------------------------------------------------

static OcStatus ServeDirectoryLookup(const char* server, uint16_t flags,
                                             uint16_t namespaceCount, const char* namespaces,
                                             uint16_t nameCount, const char* names,
                                             uint16_t itemCount, const char* items,
                                             OcMemHandle* outLookup) {
  // The server name is the key for scenario faults here. The latency and the count for the survey
  // have already been dealt with by OcDirectoryLookup.
  Call c(kOcDirectoryLookup, server ? server : "");
  Model& m = M();
  m.CheckFixed(kOcDirectoryLookup,
               {Is("flags", flags, 0), Is("namespaceCount", namespaceCount, 1),
                IsBlock("namespaces", namespaces, namespaceCount, {"$Users"}),
                Is("nameCount", nameCount, 1), Is("itemCount", itemCount, 2),
                IsBlock("items", items, itemCount, {"MailServer", "MailFile"})});
  if (outLookup) *outLookup = 0;
  if (c.fail && !c.fill) return c.status;
  if (!outLookup || (nameCount && !names) || (itemCount && !items) || (namespaceCount && !namespaces))
    return OC_SIM_ERR_BAD_ARGUMENT;
  // With a fill fault, the status of the fault is reported instead of the one for an unknown
  // server, and the handle stays 0 because there is nothing to fill.
  const scenario::Server* srv = m.FindServer(server);
  if (!srv) return c.fail ? c.status : OC_SIM_ERR_SERVER_NOT_FOUND;
  std::vector<std::string> spaces = TextBlock(namespaces, namespaceCount);
  std::vector<std::string> wanted = TextBlock(names, nameCount);
  std::vector<std::string> itemNames = TextBlock(items, itemCount);
  bool users = std::any_of(spaces.begin(), spaces.end(),
                           [](const std::string& s) { return EqualNoCase(s, "$Users"); });

  // Lay the result out as records one after another: a header, then per
  // name a record followed by its matches, each match with its item texts.
  std::vector<LookupName> result;
  // This pass computes the size and each position before the block exists. For one name with one
  // match and values of 8 and 13 bytes, the name record is at 16, the match at 32 and the values
  // at 48 and 60. The end, and so the size, is 80.
  size_t offset = 16;
  for (auto& name : wanted) {
    LookupName ln;
    ln.offset = offset;
    offset += 16;
    // If $Users is not among the namespaces, each name still gets its record, but without matches.
    if (users) {
      for (auto& u : srv->users) {
        // A user matches by name or by one of the aliases, and is added once even if several of
        // them fit. Two users can match the same name and then become two matches.
        bool hit = EqualNoCase(u.name, name);
        for (auto& a : u.aliases) hit = hit || EqualNoCase(a, name);
        if (!hit) continue;
        LookupMatch lm;
        lm.offset = offset;
        offset += 16;
        for (auto& want : itemNames) {
          std::vector<std::string> values;
          for (auto& it : u.items)
            if (EqualNoCase(it.name, want)) {
              values = it.values;
              break;
            }
          // Each value takes 4 bytes for its length plus its characters, rounded up to a multiple
          // of 4 so that the next length is aligned. For 13 characters that is (4 + 13 + 3) & ~3 =
          // 20. The writing loop below uses the same formula and must be changed along with this
          // one.
          for (auto& v : values) offset += (4 + v.size() + 3) & ~size_t(3);
          lm.items.push_back(values);
        }
        ln.matches.push_back(lm);
      }
    }
    result.push_back(ln);
  }
  Slot* s;
  // From here on the slot is filled through s, and no other handle may be made until that is done.
  OcMemHandle h = m.NewMemory(MemKind::kLookup, offset, &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  uint32_t magic[3] = {0x504B4C4Cu, 0x4D4E4B4Cu, 0x544D4B4Cu};
  // Each kind of record starts with its own tag word. The calls that walk the lookup go by offsets
  // and do not read these tags.
  memcpy(s->base(), &magic[0], 4);
  for (auto& ln : result) {
    memcpy(s->base() + ln.offset, &magic[1], 4);
    for (auto& lm : ln.matches) {
      memcpy(s->base() + lm.offset, &magic[2], 4);
      size_t at = lm.offset + 16;
      for (auto& values : lm.items)
        for (auto& v : values) {
          uint32_t len = uint32_t(v.size());
          memcpy(s->base() + at, &len, 4);
          memcpy(s->base() + at + 4, v.data(), v.size());
          at += (4 + v.size() + 3) & ~size_t(3);
        }
    }
  }
  // The structure is kept beside the raw bytes. OcLookupNextName, OcLookupNextMatch and
  // OcLookupItemText work from it, translating pointers into offsets and back.
  s->lookup = std::move(result);
  *outLookup = h;
  return c.fail ? c.status : 0;
}

static const void* ServeLookupNextName(const void* lookup, const void* previousName,
                                               uint16_t* outMatchCount) {
  Call c(kOcLookupNextName, "");
  M().CheckFixed(kOcLookupNextName, {IsNull("previousName", previousName)});
  if (outMatchCount) *outMatchCount = 0;
  // Done before the failure is acted on, so a bad pointer is recorded even if the call is made to
  // fail.
  Slot* s = M().LockedBlock(lookup, MemKind::kLookup, true, kOcLookupNextName);
  if (c.fail || !s) return nullptr;
  size_t next = 0;
  if (previousName) {
    // Turns the pointer back into an offset. Only the exact start of a name record is accepted, so
    // an arbitrary address in the block is a fault.
    size_t off = size_t(static_cast<const uint8_t*>(previousName) - s->base());
    auto it = std::find_if(s->lookup.begin(), s->lookup.end(),
                           [&](const LookupName& n) { return n.offset == off; });
    if (it == s->lookup.end()) {
      M().Fault("OcLookupNextName: the previous name is not a name result of this lookup");
      return nullptr;
    }
    next = size_t(it - s->lookup.begin()) + 1;
  }
  // Running past the last name is the normal end of the walk: the result is null, the count stays
  // 0 and no fault is recorded.
  if (next >= s->lookup.size()) return nullptr;
  if (outMatchCount) *outMatchCount = uint16_t(s->lookup[next].matches.size());
  return s->base() + s->lookup[next].offset;
}

static const void* ServeLookupNextMatch(const void* lookup, const void* name,
                                                const void* previousMatch) {
  Call c(kOcLookupNextMatch, "");
  M().CheckFixed(kOcLookupNextMatch, {IsNull("previousMatch", previousMatch)});
  Slot* s = M().LockedBlock(lookup, MemKind::kLookup, true, kOcLookupNextMatch);
  if (c.fail || !s) return nullptr;
  // Without a name, the offset becomes a value that no record can have, so the search fails and a
  // null name is reported like any other wrong one.
  size_t off = name ? size_t(static_cast<const uint8_t*>(name) - s->base()) : SIZE_MAX;
  auto it = std::find_if(s->lookup.begin(), s->lookup.end(),
                         [&](const LookupName& n) { return n.offset == off; });
  if (it == s->lookup.end()) {
    M().Fault("OcLookupNextMatch: the name is not a name result of this lookup");
    return nullptr;
  }
  size_t next = 0;
  // Without a previous match, the walk starts at the first match of the name. Otherwise the
  // position of the previous one is found and the next follows, with null after the last.
  if (previousMatch) {
    size_t moff = size_t(static_cast<const uint8_t*>(previousMatch) - s->base());
    auto mt = std::find_if(it->matches.begin(), it->matches.end(),
                           [&](const LookupMatch& x) { return x.offset == moff; });
    if (mt == it->matches.end()) {
      M().Fault("OcLookupNextMatch: the previous match is not a match of this name");
      return nullptr;
    }
    next = size_t(mt - it->matches.begin()) + 1;
  }
  if (next >= it->matches.size()) return nullptr;
  return s->base() + it->matches[next].offset;
}

static OcStatus ServeLookupItemText(const void* match, uint16_t item, uint16_t value,
                                            char* buffer, uint16_t capacity) {
  Call c(kOcLookupItemText, std::to_string(item));
  M().CheckFixed(kOcLookupItemText, {Is("value", value, 0), Is("capacity", capacity, 257)});
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail && !c.fill) return c.status;
  // A match lies inside the block, so the pointer need not be at its start. The lookup handle is
  // not passed, which is why the block has to be found from the address.
  Slot* s = M().LockedBlock(match, MemKind::kLookup, false, kOcLookupItemText);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  size_t off = size_t(static_cast<const uint8_t*>(match) - s->base());
  const LookupMatch* lm = nullptr;
  // Matches of all names are searched, since the call does not say which name the match belongs
  // to. The offset has to be exactly that of a match record.
  for (auto& n : s->lookup)
    for (auto& x : n.matches)
      if (x.offset == off) lm = &x;
  if (!lm) {
    M().Fault("OcLookupItemText: the pointer is not a match of the lookup");
    return OC_SIM_ERR_BAD_ARGUMENT;
  }
  // item counts in the order of the request and value within that item. An item the user does not
  // have is present with no values, so it ends here as "not found" and the buffer stays empty.
  if (item >= lm->items.size() || value >= lm->items[item].size())
    return c.fail ? c.status : OC_SIM_ERR_ITEM_NOT_FOUND;
  if (!buffer || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  bool fits = CopyText(lm->items[item][value], buffer, capacity);
  if (c.fail) return c.status;
  return fits ? 0 : OC_SIM_ERR_BUFFER;
}

static OcStatus ServeNetworkPath(const char* port, const char* server, const char* file,
                                         char* outPath) {
  Call c(kOcNetworkPath, server ? server : "");
  M().CheckFixed(kOcNetworkPath, {IsNull("port", port)});
  if (outPath) outPath[0] = '\0';
  if (c.fail && !c.fill) return c.status;
  if (!outPath || !server || !*server || !file) return OC_SIM_ERR_BAD_ARGUMENT;
  // Null and empty ports both leave the port out. Server "Hub" and file "mail\a.oxf" give
  // "Hub!!mail\a.oxf", the form OcDbOpen takes apart again. Whether the server or the file exists
  // is not looked at here.
  std::string path = std::string(port && *port ? std::string(port) + "!!" : "") + server + "!!" + file;
  // 256 characters and the terminator fill the 257 bytes the copy allows. A longer path is refused
  // as a whole, because a cut one would name another file.
  if (path.size() > 256) return c.fail ? c.status : OC_SIM_ERR_BUFFER;
  CopyText(path, outPath, 257);
  return c.fail ? c.status : 0;
}

// ---- Databases -------------------------------------------------------------------------

static OcStatus ServeDbOpen(const char* path, OcDbHandle* outDb) {
  Call c(kOcDbOpen, path ? path : "");
  Model& m = M();
  if (outDb) *outDb = 0;
  if (c.fail) return c.status;
  if (!path || !outDb) return OC_SIM_ERR_BAD_ARGUMENT;
  std::string p = path;
  DbKind kind;
  size_t index = 0, index2 = 0;
  // The form of the path decides what is opened: "!!" means a database on a server, the data
  // directory itself opens as a directory, and anything else is a local database.
  size_t bang = p.find("!!");
  if (bang != std::string::npos) {
    std::string rest = p.substr(bang + 2);
    std::string server = p.substr(0, bang);
    // A second "!!" means the first part was a port. "P!!Hub!!a.oxf" first splits into "P" and
    // "Hub!!a.oxf", then into server "Hub" and file "a.oxf". The port is dropped.
    size_t bang2 = rest.find("!!");
    if (bang2 != std::string::npos) {  // port!!server!!file
      server = rest.substr(0, bang2);
      rest = rest.substr(bang2 + 2);
    }
    const scenario::Server* srv = m.FindServer(server.c_str(), &index);
    if (!srv) return OC_SIM_ERR_SERVER_NOT_FOUND;
    // The loop variable is the result: it stops at the match, or at the size of the list when
    // there is none. The local search below works the same way.
    for (index2 = 0; index2 < srv->databases.size(); ++index2)
      if (PathKey(srv->databases[index2].path) == PathKey(rest)) break;
    if (index2 == srv->databases.size()) return OC_SIM_ERR_FILE_NOT_FOUND;
    kind = DbKind::kServer;
  } else if (!m.dataReported.empty() &&
             PathKey(StripOneSeparator(p)) == PathKey(StripOneSeparator(m.dataReported))) {
    kind = DbKind::kDirectory;
  } else {
    kind = DbKind::kLocal;
    std::string key = PathKey(p);
    // Lets a database be opened by full path as well as by the relative one used in the scenario.
    // With the data directory "C:\Data", "c:/data/Mail/J.oxf" becomes "c:\data\mail\j.oxf" and
    // then "mail\j.oxf". The backslash in the prefix keeps "C:\Database\x" from being taken as
    // lying inside "C:\Data".
    std::string prefix = PathKey(StripOneSeparator(m.dataReported)) + "\\";
    if (!m.dataReported.empty() && key.compare(0, prefix.size(), prefix) == 0)
      key = key.substr(prefix.size());
    for (index = 0; index < m.sc.localDatabases.size(); ++index)
      if (PathKey(m.sc.localDatabases[index].path) == key) break;
    if (index == m.sc.localDatabases.size()) return OC_SIM_ERR_FILE_NOT_FOUND;
  }
  size_t i = m.NewSlot(Kind::kDatabase, std::string(kind == DbKind::kDirectory ? "data directory"
                                                    : kind == DbKind::kServer ? "server database"
                                                                              : "database") +
                                            " " + p);
  if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  Slot& s = m.slots[i];
  s.dbKind = kind;
  s.index = index;
  s.index2 = index2;
  // Kept exactly as passed, since DbKey returns it as the key by which scenario faults select
  // calls on this handle.
  s.path = p;
  *outDb = MakeHandle(i, s.gen);
  return 0;
}

}  // extern "C": the helper below returns a C++ type

namespace {
// The fault key of calls on an open database: the path it was opened with.
std::string DbKey(OcDbHandle db) {
  // Looks at the slot without recording anything. A bad handle yields an empty key here and gets
  // its fault from Resolve a moment later, so it is not reported twice.
  size_t index = db & 0xFFFF;
  Model& m = M();
  // The lock is given up on return. Callers must fetch the key before they construct their Call,
  // which takes the same mutex and would otherwise block on itself.
  std::lock_guard<std::mutex> lock(m.mu);
  if (index && index < m.slots.size() && m.slots[index].kind == Kind::kDatabase &&
      m.slots[index].gen == uint16_t(db >> 16))
    return m.slots[index].path;
  return "";
}
}  // namespace

extern "C" {

static OcStatus ServeDbClose(OcDbHandle db) {
  std::string key = DbKey(db);
  Call c(kOcDbClose, key);
  size_t index;
  Slot* s = M().Resolve(db, Kind::kDatabase, kOcDbClose, &index);
  // A bad handle is answered before the injected status is considered, so the extension gets the
  // handle error even on a call chosen to fail.
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  // Even a close that reports failure releases the handle: the extension
  // has no other way to give it back.
  M().Release(index, kOcDbClose);
  return c.fail ? c.status : 0;
}

static OcStatus ServeDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo) {
  std::string key = DbKey(db);
  Call c(kOcDbReplicaInfo, key);
  Model& m = M();
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcDbReplicaInfo);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (!outInfo) return OC_SIM_ERR_BAD_ARGUMENT;
  // A plain failure leaves outInfo untouched, while a fill fault writes the real id and still
  // returns its status.
  if (c.fail && !c.fill) return c.status;
  memset(outInfo, 0, sizeof *outInfo);
  scenario::ReplicaId id;
  // For the data directory neither line applies, and the id keeps the default values of ReplicaId.
  if (s->dbKind == DbKind::kLocal) id = m.sc.localDatabases[s->index].id;
  if (s->dbKind == DbKind::kServer) id = m.sc.servers[s->index].databases[s->index2].id;
  outInfo->id.word[0] = id.word0;
  outInfo->id.word[1] = id.word1;
  return c.fail ? c.status : 0;
}

static OcStatus ServeDbFindByReplica(OcDbHandle directory, const OcReplicaId* id,
                                             char* outPath, uint16_t capacity) {
  std::string key = DbKey(directory);
  Call c(kOcDbFindByReplica, key);
  Model& m = M();
  m.CheckFixed(kOcDbFindByReplica, {Is("capacity", capacity, 256)});
  if (outPath && capacity) outPath[0] = '\0';
  Slot* s = m.Resolve(directory, Kind::kDatabase, kOcDbFindByReplica);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!id || !outPath || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  // The search runs over the whole data directory, so a handle of a single database is refused
  // even though it is live.
  if (s->dbKind != DbKind::kDirectory) return c.fail ? c.status : OC_SIM_ERR_NOT_DIRECTORY;
  // The first database in scenario order with both words equal wins. Several replicas with the
  // same id are therefore not told apart.
  for (auto& db : m.sc.localDatabases)
    if (db.id.word0 == id->word[0] && db.id.word1 == id->word[1]) {
      // Checked with the terminator before copying, so a path that is too long leaves the buffer
      // empty rather than with a cut path that could name another file.
      if (db.path.size() + 1 > capacity) return c.fail ? c.status : OC_SIM_ERR_BUFFER;
      CopyText(db.path, outPath, capacity);
      return c.fail ? c.status : 0;
    }
  return c.fail ? c.status : OC_SIM_ERR_NOT_FOUND;
}

static OcStatus ServeReplicationHistory(OcDbHandle db, uint32_t option,
                                                OcMemHandle* outHistory, uint32_t* outCount) {
  std::string key = DbKey(db);
  Call c(kOcReplicationHistory, key);
  Model& m = M();
  m.CheckFixed(kOcReplicationHistory, {Is("option", option, 2)});
  if (outHistory) *outHistory = 0;
  if (outCount) *outCount = 0;
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcReplicationHistory);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!outHistory || !outCount) return OC_SIM_ERR_BAD_ARGUMENT;
  if (s->dbKind != DbKind::kLocal || !m.sc.localDatabases[s->index].hasHistory)
    return c.fail ? c.status : OC_SIM_ERR_NO_HISTORY;
  // Refers into the scenario, not into the slot. It stays good when NewMemory moves the slots,
  // whereas s must not be used after that call.
  const auto& history = m.sc.localDatabases[s->index].history;
  // Each entry: the time of that replication, the time it was recorded, and
  // 16 bytes the extension has no business with.
  const size_t kEntry = 32;
  Slot* block;
  OcMemHandle h = m.NewMemory(MemKind::kHistory, history.size() * kEntry, &block);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  for (size_t i = 0; i < history.size(); ++i) {
    OcTimeDate t;
    StampToTimeDate(history[i], &t);
    memcpy(block->base() + i * kEntry, &t, sizeof t);
    memcpy(block->base() + i * kEntry + 8, &t, sizeof t);
    memset(block->base() + i * kEntry + 16, 0xA5, 16);
  }
  *outHistory = h;
  *outCount = uint32_t(history.size());
  return c.fail ? c.status : 0;
}

// ---- Formulas and search ---------------------------------------------------------------

static OcStatus ServeFormulaCompile(const char* reserved, uint16_t reservedLength,
                                            const char* text, uint16_t textLength,
                                            OcMemHandle* outFormula, uint16_t* outFormulaLength,
                                            uint16_t* outError, uint16_t* outErrorLine,
                                            uint16_t* outErrorColumn, uint16_t* outErrorOffset,
                                            uint16_t* outErrorLength) {
  // Built from the given length, since the text need not be terminated, and built before the Call
  // because it is the key for faults.
  std::string formula = text ? std::string(text, textLength) : std::string();
  Call c(kOcFormulaCompile, formula);
  Model& m = M();
  m.CheckFixed(kOcFormulaCompile, {IsNull("reserved", reserved),
                                   Is("reservedLength", reservedLength, 0),
                                   Is("textLength", textLength, uint32_t(strlen(kFormula)))});
  if (outFormula) *outFormula = 0;
  // Each output is optional. They are cleared before any return, so values from an earlier call
  // cannot be taken for this one's.
  for (uint16_t* p : {outFormulaLength, outError, outErrorLine, outErrorColumn, outErrorOffset,
                      outErrorLength})
    if (p) *p = 0;
  if (c.fail) return c.status;
  if (!text || !outFormula) return OC_SIM_ERR_BAD_ARGUMENT;
  // The one formula this client understands; anything else is an error at
  // its first character.
  if (formula != kFormula) {
    if (outError) *outError = OC_SIM_ERR_FORMULA;
    if (outErrorLine) *outErrorLine = 1;
    if (outErrorColumn) *outErrorColumn = 1;
    if (outErrorLength) *outErrorLength = textLength;
    return OC_SIM_ERR_FORMULA;
  }
  Slot* s;
  OcMemHandle h = m.NewMemory(MemKind::kFormula, 8 + formula.size(), &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  // The block is a tag of 8 bytes followed by the source text. With the 38 characters of kFormula
  // it is 46 bytes long, which is the length reported. OcDbSearch checks the kind of the block and
  // does not read it.
  memcpy(s->base(), "FRMLv001", 8);
  memcpy(s->base() + 8, formula.data(), formula.size());
  *outFormula = h;
  if (outFormulaLength) *outFormulaLength = uint16_t(s->bytes);
  return 0;
}

static OcStatus ServeDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle,
                                      uint16_t option, uint16_t noteClassMask,
                                      const OcTimeDate* since, OcSearchCallback callback,
                                      void* context, OcTimeDate* outUntil) {
  // The key is read before the Call in the block below, as both take the model lock.
  std::string key = DbKey(db);
  std::vector<std::pair<uint32_t, uint8_t>> visits;
  {
    Call c(kOcDbSearch, key);
    Model& m = M();
    m.CheckFixed(kOcDbSearch, {IsNull("viewTitle", viewTitle), Is("option", option, 2),
                               IsHex("noteClassMask", noteClassMask, 0x0400),
                               IsNull("since", since), IsNull("outUntil", outUntil)});
    Slot* s = m.Resolve(db, Kind::kDatabase, kOcDbSearch);
    if (!s) return OC_SIM_ERR_INVALID_HANDLE;
    Slot* f = m.Resolve(formula, Kind::kMemory, kOcDbSearch);
    if (!f) return OC_SIM_ERR_INVALID_HANDLE;
    // The handle is a live memory handle but may be a lookup or a history block. Resolve does not
    // distinguish these, so the kind is checked here.
    if (f->memKind != MemKind::kFormula) {
      m.Fault("OcDbSearch(" + Hex(formula) + "): the " + f->what + " is not a compiled formula");
      return OC_SIM_ERR_BAD_ARGUMENT;
    }
    if (c.fail) return c.status;
    if (!callback) return OC_SIM_ERR_BAD_ARGUMENT;
    // The data directory and server databases hold no notes in this model. The search succeeds
    // without visiting anything and without setting outUntil.
    if (s->dbKind != DbKind::kLocal) return 0;  // no notes there
    // Notes are selected by class alone, where one common bit is enough. Whether the formula
    // matches is told to the callback in resultFlags, so it is also called for notes that do not
    // match. Ids and flags are copied so that the list holds without the lock.
    for (auto& note : m.sc.localDatabases[s->index].notes)
      if (note.noteClass & noteClassMask) visits.emplace_back(note.id, ResultFlags(note));
  }
  // The callback runs without the model lock: it opens and reads notes.
  for (auto& [id, flags] : visits) {
    OcSearchMatch match;
    memset(&match, 0, sizeof match);
    match.noteId = id;
    match.resultFlags = flags;
    uint8_t summary[64] = {0};
    // A nonzero result stops the search at once and becomes the result of the call. match and
    // summary live for this one visit, so the callback must copy what it wants to keep.
    OcStatus r = callback(context, &match, summary);
    if (r != 0) return r;
  }
  if (outUntil) StampToTimeDate(M().Now(), outUntil);
  return 0;
}

// ---- Notes -------------------------------------------------------------------------

static OcStatus ServeNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t option,
                                      OcNoteHandle* outNote) {
  Call c(kOcNoteOpen, std::to_string(noteId));
  M().CheckFixed(kOcNoteOpen, {Is("option", option, 0)});
  Model& m = M();
  if (outNote) *outNote = 0;
  Slot* s = m.Resolve(db, Kind::kDatabase, kOcNoteOpen);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail) return c.status;
  if (!outNote) return OC_SIM_ERR_BAD_ARGUMENT;
  if (s->dbKind != DbKind::kLocal) return OC_SIM_ERR_NOT_FOUND;
  const auto& notes = m.sc.localDatabases[s->index].notes;
  // Saved before NewSlot, which may move the slots and leave s pointing to freed memory.
  size_t dbIndex = s->index;
  for (size_t k = 0; k < notes.size(); ++k)
    if (notes[k].id == noteId) {
      // Each opening makes its own handle, even for a note that is open already, and each has to
      // be closed.
      size_t i = m.NewSlot(Kind::kNote, "note " + std::to_string(noteId));
      if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
      m.slots[i].db = db;
      m.slots[i].index = dbIndex;
      m.slots[i].note = k;
      *outNote = MakeHandle(i, m.slots[i].gen);
      return 0;
    }
  return OC_SIM_ERR_NOT_FOUND;
}

static OcStatus ServeNoteClose(OcNoteHandle note) {
  Call c(kOcNoteClose, "");
  size_t index;
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteClose, &index);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  // As with databases, the handle is released even when the call is made to report failure.
  M().Release(index, kOcNoteClose);
  return c.fail ? c.status : 0;
}

namespace {
const scenario::NoteItem* FindItem(Slot* s, const char* item) {
  if (!item) return nullptr;
  // Goes straight to the database and note positions stored in the slot. The first item of that
  // name counts, compared without case.
  for (auto& it : M().sc.localDatabases[s->index].notes[s->note].items)
    if (EqualNoCase(it.name, item)) return &it;
  return nullptr;
}
}  // namespace

static uint16_t ServeNoteItemText(OcNoteHandle note, const char* item, char* buffer,
                                          uint16_t capacity) {
  Call c(kOcNoteItemText, item ? item : "");
  M().CheckFixed(kOcNoteItemText, {Is("capacity", capacity, 128)});
  if (buffer && capacity) buffer[0] = '\0';
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteItemText);
  if (!s || c.fail || !buffer || capacity == 0) return 0;
  const scenario::NoteItem* it = FindItem(s, item);
  // An item that holds a time has no text here, just as OcNoteItemTime refuses a text. Missing, of
  // the wrong type and empty all give length 0.
  if (!it || it->isTime) return 0;
  CopyText(it->text, buffer, capacity);
  return uint16_t(strlen(buffer));
}

static int ServeNoteItemTime(OcNoteHandle note, const char* item, OcTimeDate* outTime) {
  Call c(kOcNoteItemTime, item ? item : "");
  Slot* s = M().Resolve(note, Kind::kNote, kOcNoteItemTime);
  if (!s || c.fail || !outTime) return 0;
  const scenario::NoteItem* it = FindItem(s, item);
  if (!it || !it->isTime) return 0;
  // Written on success alone, so outTime keeps its old content whenever the result is 0.
  StampToTimeDate(it->time, outTime);
  return 1;
}

// ---- Clusters and text lists ----------------------------------------------------------

static OcStatus ServeClusterMates(const char* server, uint32_t option,
                                          OcMemHandle* outList) {
  Call c(kOcClusterMates, server ? server : "");
  M().CheckFixed(kOcClusterMates, {Is("option", option, 0)});
  Model& m = M();
  if (outList) *outList = 0;
  if (c.fail && !c.fill) return c.status;
  if (!outList) return OC_SIM_ERR_BAD_ARGUMENT;
  // A null name finds no server and ends as "not found", like an unknown one.
  const scenario::Server* srv = m.FindServer(server);
  if (!srv) return c.fail ? c.status : OC_SIM_ERR_SERVER_NOT_FOUND;
  if (!srv->clustered) return c.fail ? c.status : OC_SIM_ERR_NOT_CLUSTERED;
  // A count, the lengths, then the characters of every entry without
  // terminators.
  size_t bytes = 2 + 2 * srv->cluster.size();
  for (auto& e : srv->cluster) bytes += e.size();
  // Entries of 4 and 6 characters need 2 + 4 + 10 = 16 bytes: the count at 0, the lengths at 2 and
  // 4, and the texts at 6 and 10.
  Slot* s;
  OcMemHandle h = m.NewMemory(MemKind::kCluster, bytes, &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  uint16_t count = uint16_t(srv->cluster.size());
  memcpy(s->base(), &count, 2);
  size_t at = 2 + 2 * srv->cluster.size();
  for (size_t i = 0; i < srv->cluster.size(); ++i) {
    uint16_t len = uint16_t(srv->cluster[i].size());
    memcpy(s->base() + 2 + 2 * i, &len, 2);
    memcpy(s->base() + at, srv->cluster[i].data(), len);
    // The position is noted as the text is written, so OcListEntry does not have to add up lengths
    // from the block.
    s->list.push_back(ListEntry{at, len});
    at += len;
  }
  *outList = h;
  return c.fail ? c.status : 0;
}

static uint16_t ServeListCount(const void* list, uint32_t option) {
  Call c(kOcListCount, "");
  M().CheckFixed(kOcListCount, {Is("option", option, 0)});
  Slot* s = M().LockedBlock(list, MemKind::kCluster, true, kOcListCount);
  // This operation has no status, so a bad pointer and an injected failure look like an empty
  // list. Only the bad pointer records a fault.
  if (!s || c.fail) return 0;
  return uint16_t(s->list.size());
}

static OcStatus ServeListEntry(const void* list, uint32_t option, uint16_t index,
                                       const char** outText, uint16_t* outLength) {
  Call c(kOcListEntry, std::to_string(index));
  M().CheckFixed(kOcListEntry, {Is("option", option, 0)});
  if (outText) *outText = nullptr;
  if (outLength) *outLength = 0;
  Slot* s = M().LockedBlock(list, MemKind::kCluster, true, kOcListEntry);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!outText || !outLength) return OC_SIM_ERR_BAD_ARGUMENT;
  // The index counts from 0. The text handed out points into the block and has no terminator, so
  // it must be used with its length and not after the block is freed.
  if (index >= s->list.size()) return c.fail ? c.status : OC_SIM_ERR_INDEX;
  *outText = reinterpret_cast<const char*>(s->base() + s->list[index].offset);
  *outLength = s->list[index].length;
  return c.fail ? c.status : 0;
}

}  // extern "C"

// =============================================================================
// The operations as the extension sees them: each one served by the model
// above, counted towards the servers it reaches, and, while tracing, shown
// with its arguments and result.

namespace {

std::atomic<uint32_t> g_threadNumbers{0};
// 0 means that this thread has not written a trace line yet. The number is given at the first
// line, so the first thread to finish a traced call is thread 1 and shows no prefix.
thread_local uint32_t t_threadNumber = 0;

// One traced call. The sequence number is taken when the call begins, so
// that a search's line comes before the calls its callback makes.
struct Traced {
  // Read once at the start, so switching the trace during a call does not give a line without a
  // sequence number. A call is shown exactly if tracing was on when it began.
  bool on;
  uint64_t seq = 0;
  Traced() : on(M().tracing.load(std::memory_order_relaxed)) {
    if (on) seq = M().traceSeq.fetch_add(1) + 1;
  }
  void operator()(const std::string& line) const {
    if (!on) return;
    if (t_threadNumber == 0) t_threadNumber = g_threadNumbers.fetch_add(1) + 1;
    std::string text = t_threadNumber > 1 ? "[thread " + std::to_string(t_threadNumber) + "] " + line
                                          : line;
    std::lock_guard<std::mutex> lock(M().traceMu);
    // Written when the call has finished, so nested calls are stored before the one that contains
    // them. SimTakeTrace restores the order of their beginnings.
    M().traceLines.emplace_back(seq, text);
  }
};

std::string Str(const char* text) { return Quote(text); }
std::string Num(uint64_t v) { return std::to_string(v); }
std::string Ptr(const void* p) { return p ? "ptr" : "null"; }
std::string Status(OcStatus s) { return std::to_string(s); }

std::string Time(const OcTimeDate* t) {
  if (!t) return "null";
  simtime::Civil c;
  // A stamp without a calendar date, 0 among them, is shown as its two raw words.
  if (!Breakdown(StampOf(t), M().sc.tzOffsetMinutes, &c))
    return "[" + Hex(t->word[0]) + ", " + Hex(t->word[1]) + "]";
  char b[40];
  snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
           c.second);
  return b;
}

std::string Block(const char* block, uint16_t count) {
  if (!block) return "null";
  std::string out = "[";
  for (const std::string& t : TextBlock(block, count))
    out += (out.size() > 1 ? ", " : "") + Quote(t.c_str());
  return out + "]";
}

// The text a call left in a buffer, when it left one.
std::string Out(const char* buffer) { return buffer ? Quote(buffer) : "null"; }

std::string ServerOfPath(const char* path) {
  std::string p = path ? path : "";
  // Splits the path in the same way as OcDbOpen, so the latency goes to the server that is then
  // opened. An empty result means a local path and no server call.
  size_t bang = p.find("!!");
  if (bang == std::string::npos) return "";
  std::string server = p.substr(0, bang), rest = p.substr(bang + 2);
  size_t bang2 = rest.find("!!");
  return bang2 == std::string::npos ? server : rest.substr(0, bang2);
}

void ToServer(ServerCall kind, const std::string& server) {
  // Takes and releases the lock on its own. It has to run before the serving function creates its
  // Call, not within it.
  std::lock_guard<std::mutex> lock(M().mu);
  M().ToServer(kind, server);
}

}  // namespace

extern "C" {

// Takes effect for calls that begin afterwards. Lines gathered so far are kept until they are
// taken or the scenario is set up anew.
SIM_API void SimTrace(int on) { M().tracing.store(on != 0); }

SIM_API uint32_t SimTakeTrace(SimTextFn report, void* context) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(M().traceMu);
    // The lines are taken over in one step and reported without the lock, so the callback may use
    // the simulator. A call still under way appears in a later batch.
    lines.swap(M().traceLines);
  }
  // Sorted by the number drawn at the start of each call, which puts a search before the calls its
  // callback made.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& l : lines)
    if (report) report(context, l.second.c_str());
  return uint32_t(lines.size());
}

SIM_API int SimSurveyFactsOf(uint32_t index, SimSurveyFacts* out) {
  std::lock_guard<std::mutex> lock(M().mu);
  // Records are numbered from 0 in the order the surveys began. The held time is filled in when
  // the outermost handler returns, so during a survey it still reads 0.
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
    // With at least one survey there is nothing to explain: the result is 0 and the callback is
    // not used.
    if (m.surveys.load() != 0) return 0;
    // The cases follow the steps of the extension from start-up to the first survey, and the first
    // one that was not passed gives the reason. Each case relies on those before it having been
    // ruled out, so their order must be kept.
    if (m.calls[kOcCreateExtensionId].load() == 0 && m.calls[kOcRegisterHandler].load() == 0)
      why = "the extension stayed passive: it asked for no extension id and registered for no "
            "notification (another client process holds the presence object, or the program's "
            "image name is not the client's)";
    else if (m.extensionIds.empty())
      why = "the extension asked for an extension id and was refused, so it registered for nothing";
    else if (m.registrationsMade[0] == 0)
      why = "the extension's registration for notification 63 failed, so it hears of no database "
            "being opened";
    else if (d.count == 0)
      why = "no notification reached the extension's handlers";
    else if (d.dataDirectoryAsked != 0 && d.dataDirectoryGiven == 0)
      why = "the data directory was empty each time the extension asked for it, so the extension "
            "stayed uninitialised";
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
  // Called after the lock has been released, unlike the callback of SimCheckHandles.
  if (report) report(context, why.c_str());
  return 1;
}

// ---- The operations ------------------------------------------------------------

OC_IMPORT OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  Traced t;
  OcStatus r = ServeCreateExtensionId(outId);
  // The new id is shown only on status 0. This pattern recurs below: output handles are read for
  // the trace after a success alone.
  if (t.on) t("OcCreateExtensionId() = " + Status(r) + (r == 0 && outId ? ", id " + Num(*outId) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcRegisterHandler(uint16_t notificationId, uint16_t option,
                                             OcNotificationHandler handler, uint16_t extensionId,
                                             OcRegistration* outRegistration) {
  Traced t;
  OcStatus r = ServeRegisterHandler(notificationId, option, handler, extensionId, outRegistration);
  if (t.on)
    t("OcRegisterHandler(" + Num(notificationId) + ", option " + Num(option) + ", " +
      Ptr(reinterpret_cast<const void*>(handler)) + ", id " + Num(extensionId) + ") = " + Status(r) +
      (r == 0 && outRegistration ? ", registration " + Hex(*outRegistration) : ""));
  return r;
}

OC_IMPORT void OC_CALL OcDataDirectory(char* buffer) {
  Traced t;
  ServeDataDirectory(buffer);
  if (t.on) t("OcDataDirectory() -> " + Out(buffer));
}

OC_IMPORT void OC_CALL OcProgramDirectory(char* buffer) {
  Traced t;
  ServeProgramDirectory(buffer);
  if (t.on) t("OcProgramDirectory() -> " + Out(buffer));
}

OC_IMPORT int OC_CALL OcConfigVariable(const char* name, char* buffer, uint16_t capacity) {
  Traced t;
  int r = ServeConfigVariable(name, buffer, capacity);
  if (t.on)
    t("OcConfigVariable(" + Str(name) + ", capacity " + Num(capacity) + ") = " + Num(uint64_t(r)) +
      (r ? ", " + Out(buffer) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcUserName(char* buffer) {
  Traced t;
  OcStatus r = ServeUserName(buffer);
  if (t.on) t("OcUserName() = " + Status(r) + ", " + Out(buffer));
  return r;
}

OC_IMPORT uint16_t OC_CALL OcErrorText(const void* reserved, OcStatus code, char* buffer,
                                       uint16_t capacity) {
  Traced t;
  uint16_t r = ServeErrorText(reserved, code, buffer, capacity);
  if (t.on)
    t("OcErrorText(" + Ptr(reserved) + ", " + Num(code) + ", capacity " + Num(capacity) + ") = " +
      Num(r) + (r ? ", " + Out(buffer) : ""));
  return r;
}

OC_IMPORT void OC_CALL OcCurrentTime(OcTimeDate* outNow) {
  Traced t;
  ServeCurrentTime(outNow);
  if (t.on) t("OcCurrentTime() -> " + Time(outNow));
}

OC_IMPORT int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  Traced t;
  int32_t r = ServeTimeDifference(a, b);
  if (t.on) t("OcTimeDifference(" + Time(a) + ", " + Time(b) + ") = " + std::to_string(r));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcTimeBreakdown(OcBrokenDownTime* record) {
  Traced t;
  // Taken before the call, because the record is both input and output. The line thus shows what
  // the extension passed in.
  std::string in = t.on && record ? Time(&record->stamp) : "null";
  OcStatus r = ServeTimeBreakdown(record);
  if (t.on) {
    char b[64] = "";
    if (r == 0 && record)
      snprintf(b, sizeof b, ", %04d-%02d-%02d %02d:%02d:%02d zone %d", int(record->year),
               int(record->month), int(record->day), int(record->hour), int(record->minute),
               int(record->second), int(record->zone));
    t("OcTimeBreakdown(" + in + ") = " + Status(r) + b);
  }
  return r;
}

OC_IMPORT OcStatus OC_CALL OcTimeToText(const void* reserved1, const void* reserved2,
                                        const OcTimeDate* time, char* buffer, uint16_t capacity,
                                        uint16_t* outLength) {
  Traced t;
  OcStatus r = ServeTimeToText(reserved1, reserved2, time, buffer, capacity, outLength);
  if (t.on)
    t("OcTimeToText(" + Ptr(reserved1) + ", " + Ptr(reserved2) + ", " + Time(time) +
      ", capacity " + Num(capacity) + ") = " + Status(r) + ", " + Out(buffer));
  return r;
}

OC_IMPORT void* OC_CALL OcMemLock(OcMemHandle handle) {
  Traced t;
  void* r = ServeMemLock(handle);
  if (t.on) t("OcMemLock(" + Hex(handle) + ") = " + Ptr(r));
  return r;
}

OC_IMPORT void OC_CALL OcMemUnlock(OcMemHandle handle) {
  Traced t;
  ServeMemUnlock(handle);
  if (t.on) t("OcMemUnlock(" + Hex(handle) + ")");
}

OC_IMPORT void OC_CALL OcMemFree(OcMemHandle handle) {
  Traced t;
  ServeMemFree(handle);
  if (t.on) t("OcMemFree(" + Hex(handle) + ")");
}

OC_IMPORT OcStatus OC_CALL OcDirectoryLookup(const char* server, uint16_t flags,
                                             uint16_t namespaceCount, const char* namespaces,
                                             uint16_t nameCount, const char* names,
                                             uint16_t itemCount, const char* items,
                                             OcMemHandle* outLookup) {
  Traced t;
  // The server is charged before the request is served, so a lookup that then fails has cost its
  // latency as well.
  ToServer(ServerCall::kLookup, server ? server : "");
  OcStatus r = ServeDirectoryLookup(server, flags, namespaceCount, namespaces, nameCount, names,
                                    itemCount, items, outLookup);
  if (t.on)
    t("OcDirectoryLookup(" + Str(server) + ", flags " + Num(flags) + ", " +
      Block(namespaces, namespaceCount) + ", " + Block(names, nameCount) + ", " +
      Block(items, itemCount) + ") = " + Status(r) +
      (r == 0 && outLookup ? ", lookup " + Hex(*outLookup) : ""));
  return r;
}

OC_IMPORT const void* OC_CALL OcLookupNextName(const void* lookup, const void* previousName,
                                               uint16_t* outMatchCount) {
  Traced t;
  const void* r = ServeLookupNextName(lookup, previousName, outMatchCount);
  if (t.on)
    t("OcLookupNextName(" + Ptr(lookup) + ", " + Ptr(previousName) + ") = " + Ptr(r) +
      (r && outMatchCount ? ", " + Num(*outMatchCount) + " matches" : ""));
  return r;
}

OC_IMPORT const void* OC_CALL OcLookupNextMatch(const void* lookup, const void* name,
                                                const void* previousMatch) {
  Traced t;
  const void* r = ServeLookupNextMatch(lookup, name, previousMatch);
  if (t.on)
    t("OcLookupNextMatch(" + Ptr(lookup) + ", " + Ptr(name) + ", " + Ptr(previousMatch) + ") = " +
      Ptr(r));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcLookupItemText(const void* match, uint16_t item, uint16_t value,
                                            char* buffer, uint16_t capacity) {
  Traced t;
  OcStatus r = ServeLookupItemText(match, item, value, buffer, capacity);
  if (t.on)
    t("OcLookupItemText(" + Ptr(match) + ", item " + Num(item) + ", value " + Num(value) +
      ", capacity " + Num(capacity) + ") = " + Status(r) + ", " + Out(buffer));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcNetworkPath(const char* port, const char* server, const char* file,
                                         char* outPath) {
  Traced t;
  OcStatus r = ServeNetworkPath(port, server, file, outPath);
  if (t.on)
    t("OcNetworkPath(" + Str(port) + ", " + Str(server) + ", " + Str(file) + ") = " + Status(r) +
      ", " + Out(outPath));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbOpen(const char* path, OcDbHandle* outDb) {
  Traced t;
  std::string server = ServerOfPath(path);
  // Only paths that name a server reach one. Opening a local database neither moves the clock nor
  // counts for the survey.
  if (!server.empty()) ToServer(ServerCall::kOpen, server);
  OcStatus r = ServeDbOpen(path, outDb);
  if (t.on) t("OcDbOpen(" + Str(path) + ") = " + Status(r) + (r == 0 && outDb ? ", db " + Hex(*outDb) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbClose(OcDbHandle db) {
  Traced t;
  OcStatus r = ServeDbClose(db);
  if (t.on) t("OcDbClose(" + Hex(db) + ") = " + Status(r));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo) {
  Traced t;
  OcStatus r = ServeDbReplicaInfo(db, outInfo);
  if (t.on)
    t("OcDbReplicaInfo(" + Hex(db) + ") = " + Status(r) +
      (r == 0 && outInfo ? ", replica " + Hex(outInfo->id.word[1]).substr(2) + ":" +
                               Hex(outInfo->id.word[0]).substr(2)
                         : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbFindByReplica(OcDbHandle directory, const OcReplicaId* id,
                                             char* outPath, uint16_t capacity) {
  Traced t;
  OcStatus r = ServeDbFindByReplica(directory, id, outPath, capacity);
  if (t.on)
    t("OcDbFindByReplica(" + Hex(directory) + ", " +
      (id ? Hex(id->word[1]).substr(2) + ":" + Hex(id->word[0]).substr(2) : std::string("null")) +
      ", capacity " + Num(capacity) + ") = " + Status(r) + ", " + Out(outPath));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcReplicationHistory(OcDbHandle db, uint32_t option,
                                                OcMemHandle* outHistory, uint32_t* outCount) {
  Traced t;
  OcStatus r = ServeReplicationHistory(db, option, outHistory, outCount);
  if (t.on)
    t("OcReplicationHistory(" + Hex(db) + ", option " + Num(option) + ") = " + Status(r) +
      (r == 0 && outHistory && outCount
           ? ", history " + Hex(*outHistory) + ", " + Num(*outCount) + " entries"
           : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcFormulaCompile(const char* reserved, uint16_t reservedLength,
                                            const char* text, uint16_t textLength,
                                            OcMemHandle* outFormula, uint16_t* outFormulaLength,
                                            uint16_t* outError, uint16_t* outErrorLine,
                                            uint16_t* outErrorColumn, uint16_t* outErrorOffset,
                                            uint16_t* outErrorLength) {
  Traced t;
  OcStatus r = ServeFormulaCompile(reserved, reservedLength, text, textLength, outFormula,
                                   outFormulaLength, outError, outErrorLine, outErrorColumn,
                                   outErrorOffset, outErrorLength);
  if (t.on) {
    // Built from pointer and length, as the text may lack a terminator. Quote then shows it up to
    // the first NUL, if it contains one.
    std::string formula = text ? Quote(std::string(text, textLength).c_str()) : "null";
    t("OcFormulaCompile(" + Ptr(reserved) + ", " + Num(reservedLength) + ", " + formula + ", " +
      Num(textLength) + ") = " + Status(r) +
      (r == 0 && outFormula ? ", formula " + Hex(*outFormula) : ""));
  }
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle,
                                      uint16_t option, uint16_t noteClassMask,
                                      const OcTimeDate* since, OcSearchCallback callback,
                                      void* context, OcTimeDate* outUntil) {
  Traced t;
  // The callback runs inside this call, and its own operations are traced as they finish. The
  // search still comes first in the trace thanks to the number drawn above.
  OcStatus r = ServeDbSearch(db, formula, viewTitle, option, noteClassMask, since, callback,
                             context, outUntil);
  if (t.on) {
    char mask[16];
    snprintf(mask, sizeof mask, "0x%04X", noteClassMask);
    t("OcDbSearch(" + Hex(db) + ", " + Hex(formula) + ", " + Str(viewTitle) + ", option " +
      Num(option) + ", mask " + mask + ", " + Time(since) + ", " +
      Ptr(reinterpret_cast<const void*>(callback)) + ") = " + Status(r));
  }
  return r;
}

OC_IMPORT OcStatus OC_CALL OcNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t option,
                                      OcNoteHandle* outNote) {
  Traced t;
  OcStatus r = ServeNoteOpen(db, noteId, option, outNote);
  if (t.on)
    t("OcNoteOpen(" + Hex(db) + ", " + Num(noteId) + ", option " + Num(option) + ") = " + Status(r) +
      (r == 0 && outNote ? ", note " + Hex(*outNote) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcNoteClose(OcNoteHandle note) {
  Traced t;
  OcStatus r = ServeNoteClose(note);
  if (t.on) t("OcNoteClose(" + Hex(note) + ") = " + Status(r));
  return r;
}

OC_IMPORT uint16_t OC_CALL OcNoteItemText(OcNoteHandle note, const char* item, char* buffer,
                                          uint16_t capacity) {
  Traced t;
  uint16_t r = ServeNoteItemText(note, item, buffer, capacity);
  if (t.on)
    t("OcNoteItemText(" + Hex(note) + ", " + Str(item) + ", capacity " + Num(capacity) + ") = " +
      Num(r) + ", " + Out(buffer));
  return r;
}

OC_IMPORT int OC_CALL OcNoteItemTime(OcNoteHandle note, const char* item, OcTimeDate* outTime) {
  Traced t;
  int r = ServeNoteItemTime(note, item, outTime);
  if (t.on)
    t("OcNoteItemTime(" + Hex(note) + ", " + Str(item) + ") = " + Num(uint64_t(r)) +
      (r ? ", " + Time(outTime) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcClusterMates(const char* server, uint32_t option,
                                          OcMemHandle* outList) {
  Traced t;
  // A cluster query counts as a server call and costs latency, even if the server turns out not to
  // belong to a cluster.
  ToServer(ServerCall::kCluster, server ? server : "");
  OcStatus r = ServeClusterMates(server, option, outList);
  if (t.on)
    t("OcClusterMates(" + Str(server) + ", option " + Num(option) + ") = " + Status(r) +
      (r == 0 && outList ? ", list " + Hex(*outList) : ""));
  return r;
}

OC_IMPORT uint16_t OC_CALL OcListCount(const void* list, uint32_t option) {
  Traced t;
  uint16_t r = ServeListCount(list, option);
  if (t.on) t("OcListCount(" + Ptr(list) + ", option " + Num(option) + ") = " + Num(r));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcListEntry(const void* list, uint32_t option, uint16_t index,
                                       const char** outText, uint16_t* outLength) {
  Traced t;
  OcStatus r = ServeListEntry(list, option, index, outText, outLength);
  if (t.on)
    t("OcListEntry(" + Ptr(list) + ", option " + Num(option) + ", " + Num(index) + ") = " +
      Status(r) +
      (r == 0 && outText && *outText && outLength
           ? ", " + Quote(std::string(*outText, *outLength).c_str())
           : ""));
  return r;
}

}  // extern "C"
