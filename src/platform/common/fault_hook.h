// The platform layer's fault hook, for tests only: it makes one of the
// layer's own system calls fail, so that a test can walk every failure path
// of the profile writer, the section reader, the log and the stale-file
// sweep. No other layer includes this header, and nothing of it is exported
// from the plug-in.
//
// While a fault is armed, each system call the layer makes is counted, in
// the order made, and call number N (from 1) fails with the given error: an
// errno value on POSIX, a Win32 error code on Windows. Calls the system
// defines no failure for (the process id, the user id) are not numbered.
// PLATFORM_FAULT_SHORT_WRITE instead makes the Nth call that writes file data
// write less than asked (half, rounded down), as a full disk may.
// PLATFORM_FAULT_DISK_FULL is the disk filling up: the Nth write comes up
// short in the same way and every later write fails with the system's
// disk-full error, until disarmed.
//
// Arm, run the operation, read the counts, disarm; one thread at a time.
#ifndef KOLVANE1_PLATFORM_COMMON_FAULT_HOOK_H
#define KOLVANE1_PLATFORM_COMMON_FAULT_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_FAULT_SHORT_WRITE 0xFFFFFFFFu
#define PLATFORM_FAULT_DISK_FULL 0xFFFFFFFEu

// Starts counting from zero and arms the fault; `call` 0 only counts.
void PlatformFaultArm(uint32_t call, uint32_t error);
// Besides the numbered fault, every call of the system function `name` fails
// with `error` until disarmed: the way to take a facility away for a whole
// run (POSIX "open_tmpfile": the file system gives no unnamed files).
void PlatformFaultRefuse(const char* name, uint32_t error);
// Puts every call back to the plain system call; the counts stay readable.
void PlatformFaultDisarm(void);
// Numbered calls made since the fault was armed.
uint32_t PlatformFaultCalls(void);
// Calls of the system function `name` ("open", "CreateFileW") made since
// armed, numbered or not.
uint32_t PlatformFaultCallsOf(const char* name);
// 1 once the armed fault has fired; the name of the call it hit, or null.
int PlatformFaultFired(void);
const char* PlatformFaultFiredCall(void);
// Forgets the once-per-process work already done (POSIX: the stale-file
// sweep before the first write, the secret of the temporary names, the kept
// read block), so that a test can make it, and its failures, happen again.
void PlatformFaultForgetOnceOnly(void);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_PLATFORM_COMMON_FAULT_HOOK_H
