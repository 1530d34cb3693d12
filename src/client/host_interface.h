// The Ostra client's programming interface as this extension uses it.
//
// The extension calls the client only through the functions declared here,
// exactly as it would call the real client's library; the simulated client
// (sim/client) implements every one of them over a scenario model. The names
// are this project's own. Records whose byte layout the client fixes are
// packed and checked with static_asserts below.
#ifndef KOLVANE1_CLIENT_HOST_INTERFACE_H
#define KOLVANE1_CLIENT_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define OC_CALL __cdecl
#if defined(OC_CLIENT_BUILD)
#define OC_IMPORT __declspec(dllexport)
#else
#define OC_IMPORT __declspec(dllimport)
#endif
#else
#define OC_CALL
#if defined(OC_CLIENT_BUILD)
#define OC_IMPORT __attribute__((visibility("default")))
#else
#define OC_IMPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The client's 16-bit status word; 0 is success. The two top bits are flags,
// not part of the error code.
typedef uint16_t OcStatus;
#define OC_STATUS_FLAG_BITS 0xC000u

// Handles are 32-bit; 0 is "no handle". Memory handles are locked to get a
// pointer, unlocked, and freed through the client.
typedef uint32_t OcMemHandle;
typedef uint32_t OcDbHandle;
typedef uint32_t OcNoteHandle;
typedef uint32_t OcRegistration;

// The client's 8-byte time stamp. Opaque: compared only through
// OcTimeDifference.
typedef struct OcTimeDate {
  uint32_t word[2];
} OcTimeDate;

// The client's broken-down time. Only year, month, day, hour and minute are
// read by the extension; the caller zeroes the record and stores the time
// stamp in `stamp` before asking for the breakdown.
typedef struct OcBrokenDownTime {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t weekday;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t hundredths;
  int32_t dst;
  int32_t zone;
  OcTimeDate stamp;
} OcBrokenDownTime;

// 8-byte database replica identifier. Shown as word[1] then word[0].
typedef struct OcReplicaId {
  uint32_t word[2];
} OcReplicaId;

// 20-byte replica information record; it begins with the replica ID.
typedef struct OcReplicaInfo {
  OcReplicaId id;
  uint8_t rest[12];
} OcReplicaInfo;

#pragma pack(push, 1)
// What the client hands a notification handler. `args` points to the
// notification's argument list; for notification 63 its first entry is the
// NUL-terminated path of the database concerned, or null.
typedef struct OcNotificationRecord {
  uint16_t id;
  uint8_t reserved[4];
  void** args;
} OcNotificationRecord;

// One note visited by a database search. The extension reads only the note
// identifier at byte 16 and the result flags at byte 50.
typedef struct OcSearchMatch {
  uint8_t head[16];
  uint32_t noteId;
  uint8_t middle[30];
  uint8_t resultFlags;
  uint8_t tail[3];
} OcSearchMatch;
#pragma pack(pop)

#define OC_MATCH_FLAG_MATCHES 0x01u

#ifdef __cplusplus
static_assert(sizeof(OcTimeDate) == 8, "TimeDate is 8 bytes");
static_assert(sizeof(OcBrokenDownTime) == 48, "ten ints and a TimeDate");
static_assert(sizeof(OcReplicaId) == 8, "ReplicaId is 8 bytes");
static_assert(sizeof(OcReplicaInfo) == 20, "replica information is 20 bytes");
static_assert(offsetof(OcNotificationRecord, args) == 6, "argument list at byte 6");
static_assert(sizeof(OcSearchMatch) == 54, "match record is 54 bytes");
static_assert(offsetof(OcSearchMatch, noteId) == 16, "note id at byte 16");
static_assert(offsetof(OcSearchMatch, resultFlags) == 50, "flags at byte 50");
#endif

typedef OcStatus(OC_CALL* OcNotificationHandler)(OcNotificationRecord* record);
typedef OcStatus(OC_CALL* OcSearchCallback)(void* context, const OcSearchMatch* match,
                                            const void* summary);

// Notification ids the extension uses (the registration options that go with
// each are host/entry.cpp's).
#define OC_NOTIFY_DATABASE_OPEN 63
#define OC_NOTIFY_CLIENT_READY 73
#define OC_NOTIFY_CLIENT_EXIT 69

// ---- Extension registration ------------------------------------------------
OC_IMPORT OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId);
OC_IMPORT OcStatus OC_CALL OcRegisterHandler(uint16_t notificationId, uint16_t option,
                                             OcNotificationHandler handler, uint16_t extensionId,
                                             OcRegistration* outRegistration);

// ---- Environment -----------------------------------------------------------
// Fills `buffer` (261 bytes, no capacity passed) with the data directory.
OC_IMPORT void OC_CALL OcDataDirectory(char* buffer);
// Fills `buffer` (260 bytes, no capacity passed) with the program directory.
OC_IMPORT void OC_CALL OcProgramDirectory(char* buffer);
// Non-zero when the configuration variable exists; its value is copied into
// `buffer` (capacity bytes, terminator included).
OC_IMPORT int OC_CALL OcConfigVariable(const char* name, char* buffer, uint16_t capacity);
// Fills `buffer` (257 bytes, no capacity passed) with the current user name.
OC_IMPORT OcStatus OC_CALL OcUserName(char* buffer);
// Returns 0 when the client has no text for `code`; otherwise the text is in
// `buffer`, NUL-terminated within `capacity`.
OC_IMPORT uint16_t OC_CALL OcErrorText(const void* reserved, OcStatus code, char* buffer,
                                       uint16_t capacity);

// ---- Time ------------------------------------------------------------------
OC_IMPORT void OC_CALL OcCurrentTime(OcTimeDate* outNow);
// a - b in seconds.
OC_IMPORT int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b);
// Breaks down record->stamp into the integer fields; 0 on success.
OC_IMPORT OcStatus OC_CALL OcTimeBreakdown(OcBrokenDownTime* record);
// Renders a time stamp in the client's default form.
OC_IMPORT OcStatus OC_CALL OcTimeToText(const void* reserved1, const void* reserved2,
                                        const OcTimeDate* time, char* buffer, uint16_t capacity,
                                        uint16_t* outLength);

// ---- Memory handles --------------------------------------------------------
OC_IMPORT void* OC_CALL OcMemLock(OcMemHandle handle);
OC_IMPORT void OC_CALL OcMemUnlock(OcMemHandle handle);
OC_IMPORT void OC_CALL OcMemFree(OcMemHandle handle);

// ---- Directory lookup ------------------------------------------------------
// Looks `names` up in `namespaces` of `server`'s directory and returns the
// requested items of each match in a memory handle. `namespaces`, `names` and
// `items` are blocks of consecutive NUL-terminated texts; the counts tell
// where each block ends.
OC_IMPORT OcStatus OC_CALL OcDirectoryLookup(const char* server, uint16_t flags,
                                             uint16_t namespaceCount, const char* namespaces,
                                             uint16_t nameCount, const char* names,
                                             uint16_t itemCount, const char* items,
                                             OcMemHandle* outLookup);
// First (previous == null) or next name result of a locked lookup.
OC_IMPORT const void* OC_CALL OcLookupNextName(const void* lookup, const void* previousName,
                                               uint16_t* outMatchCount);
// First (previous == null) or next match of a name result.
OC_IMPORT const void* OC_CALL OcLookupNextMatch(const void* lookup, const void* name,
                                                const void* previousMatch);
OC_IMPORT OcStatus OC_CALL OcLookupItemText(const void* match, uint16_t item, uint16_t value,
                                            char* buffer, uint16_t capacity);
// Builds the network path of `file` on `server` into `outPath` (257 bytes).
OC_IMPORT OcStatus OC_CALL OcNetworkPath(const char* port, const char* server, const char* file,
                                         char* outPath);

// ---- Databases -------------------------------------------------------------
OC_IMPORT OcStatus OC_CALL OcDbOpen(const char* path, OcDbHandle* outDb);
OC_IMPORT OcStatus OC_CALL OcDbClose(OcDbHandle db);
OC_IMPORT OcStatus OC_CALL OcDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo);
// In the opened directory `directory`, finds the database with `id` and
// writes its path (one that OcDbOpen accepts) into `outPath`.
OC_IMPORT OcStatus OC_CALL OcDbFindByReplica(OcDbHandle directory, const OcReplicaId* id,
                                             char* outPath, uint16_t capacity);
// The replication history: entries one after another, each beginning with
// the OcTimeDate of that replication, most recent first.
OC_IMPORT OcStatus OC_CALL OcReplicationHistory(OcDbHandle db, uint32_t option,
                                                OcMemHandle* outHistory, uint32_t* outCount);

// ---- Formulas and search ---------------------------------------------------
OC_IMPORT OcStatus OC_CALL OcFormulaCompile(const char* reserved, uint16_t reservedLength,
                                            const char* text, uint16_t textLength,
                                            OcMemHandle* outFormula, uint16_t* outFormulaLength,
                                            uint16_t* outError, uint16_t* outErrorLine,
                                            uint16_t* outErrorColumn, uint16_t* outErrorOffset,
                                            uint16_t* outErrorLength);
OC_IMPORT OcStatus OC_CALL OcDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle,
                                      uint16_t option, uint16_t noteClassMask,
                                      const OcTimeDate* since, OcSearchCallback callback,
                                      void* context, OcTimeDate* outUntil);

// ---- Notes -----------------------------------------------------------------
OC_IMPORT OcStatus OC_CALL OcNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t option,
                                      OcNoteHandle* outNote);
OC_IMPORT OcStatus OC_CALL OcNoteClose(OcNoteHandle note);
// Copies the text item into `buffer` (capacity bytes, terminator included)
// and returns its length; 0 and an empty buffer when the item is missing.
OC_IMPORT uint16_t OC_CALL OcNoteItemText(OcNoteHandle note, const char* item, char* buffer,
                                          uint16_t capacity);
// Non-zero when the time item exists and *outTime has been filled.
OC_IMPORT int OC_CALL OcNoteItemTime(OcNoteHandle note, const char* item, OcTimeDate* outTime);

// ---- Clusters and text lists -----------------------------------------------
OC_IMPORT OcStatus OC_CALL OcClusterMates(const char* server, uint32_t option,
                                          OcMemHandle* outList);
OC_IMPORT uint16_t OC_CALL OcListCount(const void* list, uint32_t option);
OC_IMPORT OcStatus OC_CALL OcListEntry(const void* list, uint32_t option, uint16_t index,
                                       const char** outText, uint16_t* outLength);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_CLIENT_HOST_INTERFACE_H
