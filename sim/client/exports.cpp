// The operations as the extension sees them: each one served by the model,
// counted towards the servers it reaches, and, while tracing, shown with its
// arguments and result.
#include <stdio.h>

#include <atomic>
#include <string>

#include "model.h"
#include "operations.h"

using namespace simclient;

namespace {

// Threads are numbered from 1 in the order of their first traced line; 0 means no number yet.
// Lines of thread 1 carry no prefix.
std::atomic<uint32_t> g_threadNumbers{0};
thread_local uint32_t t_threadNumber = 0;

// One traced call. The sequence number is taken when the call begins, so
// that a search's line comes before the calls its callback makes.
struct Traced {
  // Read once at the start, so turning the trace on or off during a call affects only the calls
  // that begin later.
  bool on;
  uint64_t seq = 0;
  Traced() : on(M().tracing.load(std::memory_order_relaxed)) {
    if (on) seq = M().traceSeq.fetch_add(1) + 1;
  }
  // Appends the finished line when the call ends. Lines of overlapping or nested calls therefore
  // stand roughly in the order they ended, and `seq` is what restores the order they began. The
  // exports test `on` themselves before building the text, which saves that work while tracing is
  // off.
  void operator()(const std::string& line) const {
    if (!on) return;
    if (t_threadNumber == 0) t_threadNumber = g_threadNumbers.fetch_add(1) + 1;
    std::string text =
        t_threadNumber > 1 ? "[thread " + std::to_string(t_threadNumber) + "] " + line : line;
    // The trace has its own mutex, so adding a line does not take the model's.
    std::lock_guard<std::mutex> lock(M().traceMu);
    M().traceLines.emplace_back(seq, text);
  }
};

std::string Str(const char* text) { return Quote(text); }
std::string Num(uint64_t v) { return std::to_string(v); }
// Shows only whether a pointer is null, as an address could differ from run to run.
std::string Ptr(const void* p) { return p ? "ptr" : "null"; }
std::string Status(OcStatus s) { return std::to_string(s); }

// Shows a time in the scenario's time zone, or its two raw words when Breakdown finds no civil
// date for it, as with the stamp 0.
std::string Time(const OcTimeDate* t) {
  if (!t) return "null";
  simtime::Civil c;
  if (!Breakdown(StampOf(t), M().sc.tzOffsetMinutes, &c))
    return "[" + Hex(t->word[0]) + ", " + Hex(t->word[1]) + "]";
  char b[40];
  snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
           c.second);
  return b;
}

// `count` must not exceed the texts really in the block, since each is read up to its NUL. The
// lone bracket makes the length 1, so a comma comes only from the second text on: ["MailServer",
// "MailFile"].
std::string Block(const char* block, uint16_t count) {
  if (!block) return "null";
  std::string out = "[";
  for (const std::string& t : TextBlock(block, count))
    out += (out.size() > 1 ? ", " : "") + Quote(t.c_str());
  return out + "]";
}

// The text a call left in a buffer, when it left one.
std::string Out(const char* buffer) { return buffer ? Quote(buffer) : "null"; }

// Takes the server out of a network path: SRV1!!a.oxf and TCP!!SRV1!!a.oxf both give SRV1, because
// a second separator means the first part was a port. A path without a separator, such as a.oxf,
// gives an empty text.
std::string ServerOfPath(const char* path) {
  std::string p = path ? path : "";
  size_t bang = p.find("!!");
  if (bang == std::string::npos) return "";
  std::string server = p.substr(0, bang), rest = p.substr(bang + 2);
  size_t bang2 = rest.find("!!");
  return bang2 == std::string::npos ? server : rest.substr(0, bang2);
}

// Takes the model's mutex for the count and lets it go before the operation is served. The mutex
// is not recursive, so this must not be called while a Call exists on the same thread.
void ToServer(ServerCall kind, const std::string& server) {
  std::lock_guard<std::mutex> lock(M().mu);
  M().ToServer(kind, server);
}

}  // namespace

extern "C" {

// The exports below follow this pattern: Traced comes first to number the call by its start, the
// Serve function does the work, and the line is written afterwards with the results. The id is
// read only when the status is 0 and a pointer was given.
OC_IMPORT OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  Traced t;
  OcStatus r = ServeCreateExtensionId(outId);
  if (t.on)
    t("OcCreateExtensionId() = " + Status(r) + (r == 0 && outId ? ", id " + Num(*outId) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcRegisterHandler(uint16_t notificationId, uint16_t option,
                                             OcNotificationHandler handler, uint16_t extensionId,
                                             OcRegistration* outRegistration) {
  Traced t;
  OcStatus r = ServeRegisterHandler(notificationId, option, handler, extensionId, outRegistration);
  if (t.on)
    t("OcRegisterHandler(" + Num(notificationId) + ", option " + Num(option) + ", " +
      Ptr(reinterpret_cast<const void*>(handler)) + ", id " + Num(extensionId) + ") = " +
      Status(r) + (r == 0 && outRegistration ? ", registration " + Hex(*outRegistration) : ""));
  return r;
}

// There is no status to show, so the line gives the text left in the buffer, which must be
// terminated by then.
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

// A result of 0 leaves the buffer out of the line.
OC_IMPORT int OC_CALL OcConfigVariable(const char* name, char* buffer, uint16_t capacity) {
  Traced t;
  int r = ServeConfigVariable(name, buffer, capacity);
  if (t.on)
    t("OcConfigVariable(" + Str(name) + ", capacity " + Num(capacity) + ") = " + Num(uint64_t(r)) +
      (r ? ", " + Out(buffer) : ""));
  return r;
}

// The buffer is shown whatever the status, so while tracing it must hold a terminated text after a
// failure too.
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
    t("OcErrorText(" + Ptr(reserved) + ", " + Num(code) + ", capacity " + Num(capacity) +
      ") = " + Num(r) + (r ? ", " + Out(buffer) : ""));
  return r;
}

OC_IMPORT void OC_CALL OcCurrentTime(OcTimeDate* outNow) {
  Traced t;
  ServeCurrentTime(outNow);
  if (t.on) t("OcCurrentTime() -> " + Time(outNow));
}

// The result is signed, so the line uses std::to_string directly. Num takes an unsigned 64-bit
// value and would show -60 as 18446744073709551556.
OC_IMPORT int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  Traced t;
  int32_t r = ServeTimeDifference(a, b);
  if (t.on) t("OcTimeDifference(" + Time(a) + ", " + Time(b) + ") = " + std::to_string(r));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcTimeBreakdown(OcBrokenDownTime* record) {
  Traced t;
  // The record is both input and output, so its stamp is turned into text before the call can
  // change it.
  std::string in = t.on && record ? Time(&record->stamp) : "null";
  OcStatus r = ServeTimeBreakdown(record);
  if (t.on) {
    // Stays empty after a failure, so the line then ends with the status.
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
    t("OcTimeToText(" + Ptr(reserved1) + ", " + Ptr(reserved2) + ", " + Time(time) + ", capacity " +
      Num(capacity) + ") = " + Status(r) + ", " + Out(buffer));
  return r;
}

// The address is shown only as ptr. The lookup calls accept pointers into a block only while it is
// locked.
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

// The handle can still be printed after the release, being a plain number and not a pointer.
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
  // Counted before the lookup is served, so a call that fails has still cost the server's latency
  // and counts for the survey. A name the scenario does not know adds no latency.
  ToServer(ServerCall::kLookup, server ? server : "");
  OcStatus r = ServeDirectoryLookup(server, flags, namespaceCount, namespaces, nameCount, names,
                                    itemCount, items, outLookup);
  // The three blocks are read again by the counts passed, so each count must fit its block. A
  // lookup delivered together with an error status is left out of the line.
  if (t.on)
    t("OcDirectoryLookup(" + Str(server) + ", flags " + Num(flags) + ", " +
      Block(namespaces, namespaceCount) + ", " + Block(names, nameCount) + ", " +
      Block(items, itemCount) + ") = " + Status(r) +
      (r == 0 && outLookup ? ", lookup " + Hex(*outLookup) : ""));
  return r;
}

// The match count is shown only beside a name; at the end of the walk the result is null and the
// count 0.
OC_IMPORT const void* OC_CALL OcLookupNextName(const void* lookup, const void* previousName,
                                               uint16_t* outMatchCount) {
  Traced t;
  const void* r = ServeLookupNextName(lookup, previousName, outMatchCount);
  if (t.on)
    t("OcLookupNextName(" + Ptr(lookup) + ", " + Ptr(previousName) + ") = " + Ptr(r) +
      (r && outMatchCount ? ", " + Num(*outMatchCount) + " matches" : ""));
  return r;
}

// A null result can mean the end of the matches, a fault or an injected failure; the line does not
// tell which.
OC_IMPORT const void* OC_CALL OcLookupNextMatch(const void* lookup, const void* name,
                                                const void* previousMatch) {
  Traced t;
  const void* r = ServeLookupNextMatch(lookup, name, previousMatch);
  if (t.on)
    t("OcLookupNextMatch(" + Ptr(lookup) + ", " + Ptr(name) + ", " + Ptr(previousMatch) +
      ") = " + Ptr(r));
  return r;
}

// The buffer is shown after an error too: a value too long for it leaves its beginning there.
OC_IMPORT OcStatus OC_CALL OcLookupItemText(const void* match, uint16_t item, uint16_t value,
                                            char* buffer, uint16_t capacity) {
  Traced t;
  OcStatus r = ServeLookupItemText(match, item, value, buffer, capacity);
  if (t.on)
    t("OcLookupItemText(" + Ptr(match) + ", item " + Num(item) + ", value " + Num(value) +
      ", capacity " + Num(capacity) + ") = " + Status(r) + ", " + Out(buffer));
  return r;
}

// Only builds a text, so nothing is counted towards a server here, unlike opening the path with
// OcDbOpen.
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
  // Only a path that names a server counts as a server open; a local path leaves the clock and the
  // survey record alone. The count comes before the open, so a failed open is included.
  std::string server = ServerOfPath(path);
  if (!server.empty()) ToServer(ServerCall::kOpen, server);
  OcStatus r = ServeDbOpen(path, outDb);
  if (t.on)
    t("OcDbOpen(" + Str(path) + ") = " + Status(r) +
      (r == 0 && outDb ? ", db " + Hex(*outDb) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcDbClose(OcDbHandle db) {
  Traced t;
  OcStatus r = ServeDbClose(db);
  if (t.on) t("OcDbClose(" + Hex(db) + ") = " + Status(r));
  return r;
}

// The id is written with its second word first, both in eight digits without 0x: words 0x0000002A
// and 0x12345678 give 12345678:0000002A.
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

// The id is an input here, so it is shown whatever the status, with its words in the same order as
// in OcDbReplicaInfo.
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

// Handle and count are shown together or not at all, so both pointers must be given for either to
// appear.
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
  OcStatus r =
      ServeFormulaCompile(reserved, reservedLength, text, textLength, outFormula, outFormulaLength,
                          outError, outErrorLine, outErrorColumn, outErrorOffset, outErrorLength);
  if (t.on) {
    // The text comes with a length and may lack a terminator, so it is copied by that length
    // first. Quote stops at a NUL, so one inside the text cuts the shown formula short.
    std::string formula = text ? Quote(std::string(text, textLength).c_str()) : "null";
    t("OcFormulaCompile(" + Ptr(reserved) + ", " + Num(reservedLength) + ", " + formula + ", " +
      Num(textLength) + ") = " + Status(r) +
      (r == 0 && outFormula ? ", formula " + Hex(*outFormula) : ""));
  }
  return r;
}

// The callback runs inside the search, so the lines of its own calls are stored before this one
// although their numbers are higher. `outUntil` is not shown.
OC_IMPORT OcStatus OC_CALL OcDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle,
                                      uint16_t option, uint16_t noteClassMask,
                                      const OcTimeDate* since, OcSearchCallback callback,
                                      void* context, OcTimeDate* outUntil) {
  Traced t;
  OcStatus r = ServeDbSearch(db, formula, viewTitle, option, noteClassMask, since, callback,
                             context, outUntil);
  if (t.on) {
    // Four digits suit the 16-bit mask, where Hex would print eight.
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
    t("OcNoteOpen(" + Hex(db) + ", " + Num(noteId) + ", option " + Num(option) +
      ") = " + Status(r) + (r == 0 && outNote ? ", note " + Hex(*outNote) : ""));
  return r;
}

OC_IMPORT OcStatus OC_CALL OcNoteClose(OcNoteHandle note) {
  Traced t;
  OcStatus r = ServeNoteClose(note);
  if (t.on) t("OcNoteClose(" + Hex(note) + ") = " + Status(r));
  return r;
}

// Unlike OcConfigVariable, this shows the buffer even for a result of 0.
OC_IMPORT uint16_t OC_CALL OcNoteItemText(OcNoteHandle note, const char* item, char* buffer,
                                          uint16_t capacity) {
  Traced t;
  uint16_t r = ServeNoteItemText(note, item, buffer, capacity);
  if (t.on)
    t("OcNoteItemText(" + Hex(note) + ", " + Str(item) + ", capacity " + Num(capacity) +
      ") = " + Num(r) + ", " + Out(buffer));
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

// Counted as a cluster query, latency included, before the operation has looked at the server
// name.
OC_IMPORT OcStatus OC_CALL OcClusterMates(const char* server, uint32_t option,
                                          OcMemHandle* outList) {
  Traced t;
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

// The entry is a pointer and a length, so it is copied to gain a terminator before Quote reads it.
// The status and null tests come before `*outText` is used, and a failed call's line stops at the
// status.
OC_IMPORT OcStatus OC_CALL OcListEntry(const void* list, uint32_t option, uint16_t index,
                                       const char** outText, uint16_t* outLength) {
  Traced t;
  OcStatus r = ServeListEntry(list, option, index, outText, outLength);
  if (t.on)
    t("OcListEntry(" + Ptr(list) + ", option " + Num(option) + ", " + Num(index) +
      ") = " + Status(r) +
      (r == 0 && outText && *outText && outLength
           ? ", " + Quote(std::string(*outText, *outLength).c_str())
           : ""));
  return r;
}

}  // extern "C"
