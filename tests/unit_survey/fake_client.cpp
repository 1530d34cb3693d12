/*
 * Implements the client's C functions over one in-memory World, which tests change through
 * TheWorld after Reset has filled in the defaults. Memory blocks, databases and notes live in
 * three tables keyed by handle; opening or allocating adds an entry and raises a counter, and
 * closing or freeing undoes both. Most functions first ask Fails whether this is the call that has
 * to fail, then check handles, then answer from the World. Lookup, list and history results are
 * read by locking their memory handle, reading, then unlocking and freeing it.
 */
#include "fake_client.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace fake {
namespace {

World g_world;

// Memory handles: the kinds the survey receives.
enum MemKind { kNone, kLookup, kHistory, kFormula, kList };
struct Mem {
  MemKind kind = kNone;
  bool locked = false;
  // Filled only for kHistory. OcMemLock hands out a pointer into this vector, so it must not grow
  // while the block is locked.
  std::vector<OcTimeDate> history;
};
std::map<uint32_t, Mem> g_mem;
std::map<uint32_t, int> g_dbs;  // handle -> 1 directory, 2 local, 3 server
// Points into g_world.notes, so adding or removing notes while one is open would leave these
// pointers dangling.
std::map<uint32_t, const Note*> g_notes;
// One sequence feeds all three tables, so a database handle passed as a memory handle is not found
// instead of hitting some other object. It is incremented before use: the first handle is 101.
// Reset leaves it running, so handles from before a Reset are not handed out again.
uint32_t g_next = 100;

// Counts the call even when no fault is planned, so a run with failCall at 0 leaves in `calls` the
// number of calls that could be made to fail. The test is for equality: with failCall at 3 the
// third call fails and the fourth works again. Operations that do not come through here, such as
// OcMemFree, OcMemUnlock and OcNoteClose, neither count nor fail.
bool Fails(const char* operation) {
  ++g_world.calls;
  if (g_world.failCall != 0 && g_world.calls == g_world.failCall) {
    g_world.failedOperation = operation;
    return true;
  }
  return false;
}

uint32_t NewMem(MemKind kind) {
  uint32_t h = ++g_next;
  g_mem[h].kind = kind;
  ++g_world.liveMemory;
  return h;
}

// Cuts the text to capacity - 1 characters and always terminates it, given a capacity of at least
// 1.
void CopyText(const std::string& text, char* buffer, size_t capacity) {
  snprintf(buffer, capacity, "%s", text.c_str());
}

int64_t Seconds(const OcTimeDate* t) {
  // The cast widens the high word before the shift; shifting a 32-bit value by 32 would be
  // undefined.
  uint64_t w = static_cast<uint64_t>(t->word[1]) << 32 | t->word[0];
  return static_cast<int64_t>(w);
}

// A lookup result and its single name: the test world holds one user.
struct LookupName {
  uint16_t matches;
};

}  // namespace

World& TheWorld() { return g_world; }

// Inverse of Seconds: the low half goes to word[0], the high half to word[1]. 1741597200 gives
// {1741597200, 0}; -1 sets both words to 0xFFFFFFFF and reads back as -1.
OcTimeDate Time(int64_t seconds) {
  uint64_t w = static_cast<uint64_t>(seconds);
  OcTimeDate t;
  t.word[0] = static_cast<uint32_t>(w);
  t.word[1] = static_cast<uint32_t>(w >> 32);
  return t;
}

// Leaves dataDirectory and programDirectory empty, so a test has to set them afterwards. The World
// is assigned in place, which keeps references from TheWorld valid.
void Reset() {
  g_world = World();
  g_mem.clear();
  g_dbs.clear();
  g_notes.clear();
  g_world.config["MailServer"] = "Mail01/Acme";
  g_world.user = "Jane Doe/Acme";
  g_world.errorTexts[1025] = "Server not responding";
  g_world.userEntries.push_back({{"MailServer", "Mail01/Acme"}, {"MailFile", "mail\\jdoe.oxf"}});
  g_world.serverMailFile = "Mail01/Acme!!mail\\jdoe.oxf";
  g_world.serverReplica = {{0x0047C0DEu, 0x85257A2Bu}};
  // Equal ids are what let OcDbFindByReplica find the local replica; a test that changes one of
  // them gets the not-found answer.
  g_world.localReplica = g_world.serverReplica;
  // Three days ago, then 6 days 22 hours 40 minutes ago.
  g_world.history = {g_world.now - 259200, g_world.now - 600000};
  Note note;
  note.id = 258;
  note.text = {{"$Title", "$TemplateBuild"}, {"$TemplateBuildName", "StdMail"},
               {"$TemplateBuild", "9.0.1"}};
  note.hasBuildDate = true;
  note.buildDate = 1748779200;  // 2025-06-01 12:00:00
  g_world.notes.push_back(note);
  g_world.cluster = {"Mail02/Acme", "Mail03/Acme"};
}

}  // namespace fake

using fake::g_world;
using namespace fake;

extern "C" {

OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  *outId = 1;
  return 0;
}
OcStatus OC_CALL OcRegisterHandler(uint16_t, uint16_t, OcNotificationHandler, uint16_t,
                                   OcRegistration* outRegistration) {
  *outRegistration = 1;
  return 0;
}
void OC_CALL OcDataDirectory(char* buffer) { CopyText(g_world.dataDirectory, buffer, 261); }
void OC_CALL OcProgramDirectory(char* buffer) {
  // There is no status to return, so the fault shows as an empty path.
  if (Fails("OcProgramDirectory")) {
    buffer[0] = '\0';
    return;
  }
  CopyText(g_world.programDirectory, buffer, 260);
}
int OC_CALL OcConfigVariable(const char* name, char* buffer, uint16_t capacity) {
  // A fault looks the same to the caller as a variable that is not set; only failedOperation tells
  // them apart.
  if (Fails("OcConfigVariable")) return 0;
  auto it = g_world.config.find(name);
  if (it == g_world.config.end()) return 0;
  CopyText(it->second, buffer, capacity);
  return 1;
}
OcStatus OC_CALL OcUserName(char* buffer) {
  if (Fails("OcUserName")) return g_world.failStatus;
  CopyText(g_world.user, buffer, 257);
  return 0;
}
uint16_t OC_CALL OcErrorText(const void*, OcStatus code, char* buffer, uint16_t capacity) {
  auto it = g_world.errorTexts.find(code);
  if (it == g_world.errorTexts.end()) return 0;
  CopyText(it->second, buffer, capacity);
  return static_cast<uint16_t>(it->second.size());
}
void OC_CALL OcCurrentTime(OcTimeDate* outNow) { *outNow = Time(g_world.now); }
int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  // Subtracts in 64 bits and then narrows, so the result is right only for differences up to about
  // 68 years either way.
  return static_cast<int32_t>(Seconds(a) - Seconds(b));
}
// Reads record->stamp and fills the other fields in UTC. 2025-03-10 09:00:00 is a Monday, so
// tm_wday 1 becomes weekday 2, as Sunday counts as 1.
OcStatus OC_CALL OcTimeBreakdown(OcBrokenDownTime* record) {
  if (Fails("OcTimeBreakdown")) return 1;
  time_t t = static_cast<time_t>(Seconds(&record->stamp));
  struct tm tm;
  gmtime_r(&t, &tm);
  record->year = tm.tm_year + 1900;
  record->month = tm.tm_mon + 1;
  record->day = tm.tm_mday;
  record->weekday = tm.tm_wday + 1;
  record->hour = tm.tm_hour;
  record->minute = tm.tm_min;
  record->second = tm.tm_sec;
  return 0;
}
OcStatus OC_CALL OcTimeToText(const void*, const void*, const OcTimeDate* time, char* buffer,
                              uint16_t capacity, uint16_t* outLength) {
  if (Fails("OcTimeToText")) return g_world.failStatus;
  time_t t = static_cast<time_t>(Seconds(time));
  struct tm tm;
  gmtime_r(&t, &tm);
  // strftime returns 0 when the text does not fit. The 19 characters of "10.03.2025 09:00:00" need
  // a capacity of 20.
  size_t n = strftime(buffer, capacity, "%d.%m.%Y %H:%M:%S", &tm);
  *outLength = static_cast<uint16_t>(n);
  return 0;
}

void* OC_CALL OcMemLock(OcMemHandle handle) {
  if (Fails("OcMemLock")) return nullptr;
  auto it = g_mem.find(handle);
  // Locks do not nest: a second lock of the same block counts as a bad handle. An injected fault
  // returns null too, but leaves badHandles and the lock state alone.
  if (it == g_mem.end() || it->second.locked) {
    ++g_world.badHandles;
    return nullptr;
  }
  it->second.locked = true;
  ++g_world.lockedMemory;
  if (it->second.kind == kHistory) {
    // An empty history still has to lock to a non-null pointer, because null means failure here;
    // the count of 0 tells the caller to read nothing.
    static OcTimeDate none;
    return it->second.history.empty() ? &none : it->second.history.data();
  }
  // Merely a non-null token for the other kinds: the lookup and list functions ignore it and read
  // the World directly.
  return &it->second;
}
void OC_CALL OcMemUnlock(OcMemHandle handle) {
  auto it = g_mem.find(handle);
  if (it == g_mem.end() || !it->second.locked) {
    ++g_world.badHandles;
    return;
  }
  it->second.locked = false;
  --g_world.lockedMemory;
}
void OC_CALL OcMemFree(OcMemHandle handle) {
  auto it = g_mem.find(handle);
  if (it == g_mem.end()) {
    ++g_world.badHandles;
    return;
  }
  // Freeing a locked block is counted as misuse but still frees it; lockedMemory stays raised, so
  // the missing unlock remains visible.
  if (it->second.locked) ++g_world.badHandles;
  g_mem.erase(it);
  --g_world.liveMemory;
}

OcStatus OC_CALL OcDirectoryLookup(const char*, uint16_t, uint16_t, const char*, uint16_t,
                                   const char*, uint16_t, const char*, OcMemHandle* outLookup) {
  if (Fails("OcDirectoryLookup")) return g_world.failStatus;
  *outLookup = NewMem(kLookup);
  return 0;
}
const void* OC_CALL OcLookupNextName(const void*, const void* previousName,
                                     uint16_t* outMatchCount) {
  // One name is all there is, so any previous name ends the walk. Fails stands first so that this
  // closing call is counted as well.
  if (Fails("OcLookupNextName") || previousName != nullptr) return nullptr;
  *outMatchCount = static_cast<uint16_t>(g_world.userEntries.size());
  return g_world.userEntries.empty() ? nullptr : &g_world.userEntries;
}
const void* OC_CALL OcLookupNextMatch(const void*, const void*, const void* previousMatch) {
  if (Fails("OcLookupNextMatch") || previousMatch != nullptr) return nullptr;
  // Needs at least one entry, which holds once OcLookupNextName has returned a name.
  return &g_world.userEntries[0];
}
OcStatus OC_CALL OcLookupItemText(const void* match, uint16_t item, uint16_t, char* buffer,
                                  uint16_t capacity) {
  if (Fails("OcLookupItemText")) return g_world.failStatus;
  const auto* entry = static_cast<const std::map<std::string, std::string>*>(match);
  // Item 0 is the server and any other number the file; an entry without that key answers 549, the
  // status used for "not found" in this file.
  auto it = entry->find(item == 0 ? "MailServer" : "MailFile");
  if (it == entry->end()) return 549;
  CopyText(it->second, buffer, capacity);
  return 0;
}
OcStatus OC_CALL OcNetworkPath(const char*, const char* server, const char* file,
                               char* outPath) {
  if (Fails("OcNetworkPath")) return g_world.failStatus;
  // "Mail01/Acme" and "mail\jdoe.oxf" join to exactly the default serverMailFile, the spelling
  // OcDbOpen compares against.
  CopyText(std::string(server) + "!!" + file, outPath, 257);
  return 0;
}

OcStatus OC_CALL OcDbOpen(const char* path, OcDbHandle* outDb) {
  if (Fails("OcDbOpen")) return g_world.failStatus;
  int kind;
  if (path == g_world.dataDirectory) {
    kind = 1;
  } else if (g_world.hasLocalReplica && path == g_world.localPath) {
    kind = 2;
  } else if (path == g_world.serverMailFile) {
    kind = 3;
  } else {
    return 259;
  }
  *outDb = ++g_next;
  g_dbs[*outDb] = kind;
  ++g_world.openDatabases;
  return 0;
}
OcStatus OC_CALL OcDbClose(OcDbHandle db) {
  // The fault is drawn first but reported last: a failing close still releases the database, so
  // openDatabases drops and the caller must not close again. An unknown handle returns 1 whether
  // or not a fault was drawn.
  bool fails = Fails("OcDbClose");
  if (g_dbs.erase(db) == 0) {
    ++g_world.badHandles;
    return 1;
  }
  --g_world.openDatabases;
  return fails ? g_world.failStatus : 0;
}
OcStatus OC_CALL OcDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo) {
  if (Fails("OcDbReplicaInfo")) return g_world.failStatus;
  if (g_dbs.count(db) == 0) return 1;
  outInfo->id = g_world.serverReplica;
  return 0;
}
OcStatus OC_CALL OcDbFindByReplica(OcDbHandle directory, const OcReplicaId* id, char* outPath,
                                   uint16_t capacity) {
  if (Fails("OcDbFindByReplica")) return g_world.failStatus;
  if (g_dbs.count(directory) == 0) return 1;
  if (!g_world.hasLocalReplica || memcmp(id, &g_world.localReplica, sizeof *id) != 0) return 549;
  CopyText(g_world.localPath, outPath, capacity);
  return 0;
}
OcStatus OC_CALL OcReplicationHistory(OcDbHandle db, uint32_t, OcMemHandle* outHistory,
                                      uint32_t* outCount) {
  if (Fails("OcReplicationHistory")) return g_world.failStatus;
  if (g_dbs.count(db) == 0) return 1;
  *outHistory = NewMem(kHistory);
  // The block gets its own copy of the times, so later changes to the World do not reach it.
  for (int64_t t : g_world.history) g_mem[*outHistory].history.push_back(Time(t));
  *outCount = static_cast<uint32_t>(g_world.history.size());
  return 0;
}

OcStatus OC_CALL OcFormulaCompile(const char*, uint16_t, const char*, uint16_t,
                                  OcMemHandle* outFormula, uint16_t*, uint16_t*, uint16_t*,
                                  uint16_t*, uint16_t*, uint16_t*) {
  if (Fails("OcFormulaCompile")) return g_world.failStatus;
  *outFormula = NewMem(kFormula);
  return 0;
}
// The formula only has to be a live handle; it is not evaluated. Each note reaches the callback
// with its own resultFlags, so a test can include notes that do not match. The callback must not
// change g_world.notes, which is being iterated.
OcStatus OC_CALL OcDbSearch(OcDbHandle db, OcMemHandle formula, const char*, uint16_t, uint16_t,
                            const OcTimeDate*, OcSearchCallback callback, void* context,
                            OcTimeDate*) {
  if (Fails("OcDbSearch")) return g_world.failStatus;
  if (g_dbs.count(db) == 0 || g_mem.count(formula) == 0) return 1;
  for (const Note& note : g_world.notes) {
    OcSearchMatch match;
    memset(&match, 0, sizeof match);
    match.noteId = note.id;
    match.resultFlags = note.resultFlags;
    callback(context, &match, nullptr);
  }
  return 0;
}
OcStatus OC_CALL OcNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t, OcNoteHandle* outNote) {
  if (Fails("OcNoteOpen")) return g_world.failStatus;
  if (g_dbs.count(db) == 0) return 1;
  for (const Note& note : g_world.notes) {
    if (note.id == noteId) {
      *outNote = ++g_next;
      g_notes[*outNote] = &note;
      ++g_world.openNotes;
      return 0;
    }
  }
  return 549;
}
OcStatus OC_CALL OcNoteClose(OcNoteHandle note) {
  if (g_notes.erase(note) == 0) {
    ++g_world.badHandles;
    return 1;
  }
  --g_world.openNotes;
  return 0;
}
uint16_t OC_CALL OcNoteItemText(OcNoteHandle note, const char* item, char* buffer,
                                uint16_t capacity) {
  // Cleared before the fault check, so each path that returns 0 leaves an empty string; capacity
  // must be at least 1.
  buffer[0] = '\0';
  if (Fails("OcNoteItemText") || g_notes.count(note) == 0) return 0;
  auto it = g_notes[note]->text.find(item);
  if (it == g_notes[note]->text.end()) return 0;
  CopyText(it->second, buffer, capacity);
  // Measures what was copied, not the stored text: "StdMail" with a capacity of 4 gives "Std" and
  // 3.
  return static_cast<uint16_t>(strlen(buffer));
}
int OC_CALL OcNoteItemTime(OcNoteHandle note, const char*, OcTimeDate* outTime) {
  // The item name is ignored, as a note holds a single date.
  if (Fails("OcNoteItemTime") || g_notes.count(note) == 0 || !g_notes[note]->hasBuildDate) {
    return 0;
  }
  *outTime = Time(g_notes[note]->buildDate);
  return 1;
}

OcStatus OC_CALL OcClusterMates(const char*, uint32_t, OcMemHandle* outList) {
  if (Fails("OcClusterMates")) return g_world.failStatus;
  *outList = NewMem(kList);
  return 0;
}
uint16_t OC_CALL OcListCount(const void*, uint32_t) {
  // A fault reads as an empty list.
  if (Fails("OcListCount")) return 0;
  return static_cast<uint16_t>(g_world.cluster.size());
}
OcStatus OC_CALL OcListEntry(const void*, uint32_t, uint16_t index, const char** outText,
                             uint16_t* outLength) {
  if (Fails("OcListEntry")) return g_world.failStatus;
  // Indexes start at 0, so the two default cluster entries are 0 and 1. The text is handed out by
  // pointer and length without copying, and stays valid only while g_world.cluster is unchanged.
  if (index >= g_world.cluster.size()) return 1;
  *outText = g_world.cluster[index].data();
  *outLength = static_cast<uint16_t>(g_world.cluster[index].size());
  return 0;
}

}  // extern "C"
