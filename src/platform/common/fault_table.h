// What each system's fault hook gives the shared policy (fault_hook.cpp in
// this folder): its table of calls, by index, and the one step that points
// the table at the stand-ins or back at the plain calls. The stand-ins ask
// PlatformFaultStrike whether to fail. Only the fault hooks include this.
#ifndef KOLVANE1_PLATFORM_COMMON_FAULT_TABLE_H
#define KOLVANE1_PLATFORM_COMMON_FAULT_TABLE_H

#include <stdint.h>

// Room for every system's table; each hook checks its own against it.
#define PLATFORM_FAULT_MAX_CALLS 64

// How a call takes part: it may fail, it writes file data (and may also come
// up short), or the system defines no failure for it (counted only).
enum PlatformFaultKind { kPlatformFaultFails, kPlatformFaultWrites, kPlatformFaultCannotFail };

// What the stand-in is to do with the call it stands for.
enum PlatformFaultAction { kPlatformFaultMake, kPlatformFaultFail, kPlatformFaultHalf };

// Counts call `index` of the table and decides: make it, fail it with
// *outError, or (a write) make it with half the data asked.
PlatformFaultAction PlatformFaultStrike(int index, PlatformFaultKind kind, uint32_t* outError);

// Provided by each system's hook.
int PlatformFaultTableSize(void);
const char* PlatformFaultCallName(int index);
void PlatformFaultPointTable(int faulty);
// The error a full disk gives a write (ENOSPC, ERROR_DISK_FULL).
uint32_t PlatformFaultDiskFullError(void);
// The system's part of PlatformFaultForgetOnceOnly.
void PlatformFaultForgetSystem(void);

#endif  // KOLVANE1_PLATFORM_COMMON_FAULT_TABLE_H
