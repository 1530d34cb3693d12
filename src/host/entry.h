// The extension's entry point and its unload hook.
//
// The client finds MainEntryPoint by name. The Windows build exports it
// through kolvane1.def at ordinal 1, so it needs no attribute there; the ELF
// build hides every symbol by default and makes this one visible. Outside
// src/platform only this header and the client interface, which picks the
// client's calling convention, look at what the compiler predefines.
#ifndef KOLVANE1_HOST_ENTRY_H
#define KOLVANE1_HOST_ENTRY_H

#include "client/host_interface.h"

#if defined(__ELF__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

// Name of the named kernel objects.
#define KV_LOG_MUTEX_NAME "Kolvane1_Logmsg_Mutex"
#define KV_PRESENCE_NAME "Global\\Kolvane1 Event"

#ifdef __cplusplus
extern "C" {
#endif

// Called by the client once it has loaded the library (and possibly again).
// Registers the notification handlers in the one client process that serves.
KV_EXPORT OcStatus OC_CALL MainEntryPoint(void);

// The unload hook, called by the platform layer when the library leaves the
// process (DllMain at process detach; a destructor function on POSIX):
// closes the presence object so that the next client process on the machine
// can serve, and this process's handle of the log mutex. Safe to call more
// than once.
void ExtensionUnload(void);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_HOST_ENTRY_H
