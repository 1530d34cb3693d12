// The client operations as the model serves them, one file per area:
// session (registration, environment, time, memory), directory lookups,
// databases (with formulas, searches and notes), and clusters with their
// text lists. The exported functions wrap each in its tracing.
#ifndef KOLVANE1_SIM_CLIENT_OPERATIONS_H
#define KOLVANE1_SIM_CLIENT_OPERATIONS_H

#include <stdint.h>

#include "client/host_interface.h"

namespace simclient {

// ---- Session (session.cpp)
OcStatus ServeCreateExtensionId(uint16_t* outId);
// Registration depends on ServeCreateExtensionId having run first: an extensionId it did not hand
// out is recorded as a fault and refused. A null handler or outRegistration is refused as well.
OcStatus ServeRegisterHandler(uint16_t notificationId, uint16_t option,
                              OcNotificationHandler handler, uint16_t extensionId,
                              OcRegistration* outRegistration);
// There is no capacity parameter, so the caller must provide 261 bytes. There is no status either:
// a failed call shows only as an empty text.
void ServeDataDirectory(char* buffer);
// Follows the same contract with 260 bytes, one fewer than the data directory.
void ServeProgramDirectory(char* buffer);
// Returns 1 only when the name is configured, matched without regard to case. A return of 0 covers
// an unknown name, a null name and a failed call alike.
int ServeConfigVariable(const char* name, char* buffer, uint16_t capacity);
OcStatus ServeUserName(char* buffer);
// Returns the length stored in buffer, or 0 when there is no text to give.
uint16_t ServeErrorText(const void* reserved, OcStatus code, char* buffer, uint16_t capacity);
void ServeCurrentTime(OcTimeDate* outNow);
// Computes a minus b, held to the limits of int32_t. If either pointer is null the result is 0,
// which also means equal times.
int32_t ServeTimeDifference(const OcTimeDate* a, const OcTimeDate* b);
// The record is both input and output: its stamp is read, and the calendar fields are filled from
// it.
OcStatus ServeTimeBreakdown(OcBrokenDownTime* record);
OcStatus ServeTimeToText(const void* reserved1, const void* reserved2, const OcTimeDate* time,
                         char* buffer, uint16_t capacity, uint16_t* outLength);
// Each successful lock raises a count that ServeMemUnlock lowers, and the count must be back at
// zero before ServeMemFree. Returns null if the handle does not resolve to memory.
void* ServeMemLock(OcMemHandle handle);
void ServeMemUnlock(OcMemHandle handle);
void ServeMemFree(OcMemHandle handle);

// ---- Directory lookups (directory.cpp)
OcStatus ServeDirectoryLookup(const char* server, uint16_t flags, uint16_t namespaceCount,
                              const char* namespaces, uint16_t nameCount, const char* names,
                              uint16_t itemCount, const char* items, OcMemHandle* outLookup);
const void* ServeLookupNextName(const void* lookup, const void* previousName,
                                uint16_t* outMatchCount);
const void* ServeLookupNextMatch(const void* lookup, const void* name, const void* previousMatch);
OcStatus ServeLookupItemText(const void* match, uint16_t item, uint16_t value, char* buffer,
                             uint16_t capacity);
OcStatus ServeNetworkPath(const char* port, const char* server, const char* file, char* outPath);

// ---- Databases, formulas, searches and notes (database.cpp)
OcStatus ServeDbOpen(const char* path, OcDbHandle* outDb);
OcStatus ServeDbClose(OcDbHandle db);
OcStatus ServeDbReplicaInfo(OcDbHandle db, OcReplicaInfo* outInfo);
OcStatus ServeDbFindByReplica(OcDbHandle directory, const OcReplicaId* id, char* outPath,
                              uint16_t capacity);
// The history comes back as an OcMemHandle, the type that the lock, unlock and free operations
// take. SimCheckHandles reports memory still held as not freed.
OcStatus ServeReplicationHistory(OcDbHandle db, uint32_t option, OcMemHandle* outHistory,
                                 uint32_t* outCount);
OcStatus ServeFormulaCompile(const char* reserved, uint16_t reservedLength, const char* text,
                             uint16_t textLength, OcMemHandle* outFormula,
                             uint16_t* outFormulaLength, uint16_t* outError, uint16_t* outErrorLine,
                             uint16_t* outErrorColumn, uint16_t* outErrorOffset,
                             uint16_t* outErrorLength);
OcStatus ServeDbSearch(OcDbHandle db, OcMemHandle formula, const char* viewTitle, uint16_t option,
                       uint16_t noteClassMask, const OcTimeDate* since, OcSearchCallback callback,
                       void* context, OcTimeDate* outUntil);
OcStatus ServeNoteOpen(OcDbHandle db, uint32_t noteId, uint16_t option, OcNoteHandle* outNote);
OcStatus ServeNoteClose(OcNoteHandle note);
uint16_t ServeNoteItemText(OcNoteHandle note, const char* item, char* buffer, uint16_t capacity);
int ServeNoteItemTime(OcNoteHandle note, const char* item, OcTimeDate* outTime);

// ---- Clusters and text lists (cluster.cpp)
OcStatus ServeClusterMates(const char* server, uint32_t option, OcMemHandle* outList);
uint16_t ServeListCount(const void* list, uint32_t option);
OcStatus ServeListEntry(const void* list, uint32_t option, uint16_t index, const char** outText,
                        uint16_t* outLength);

}  // namespace simclient

#endif  // KOLVANE1_SIM_CLIENT_OPERATIONS_H
