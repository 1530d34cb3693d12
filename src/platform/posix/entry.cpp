// The library's unload hook on POSIX.
//
// It lives in a file of its own so that a program linking the static library
// for some other function does not pull in the hook, and with it the
// extension's ExtensionUnload.
#include "platform/platform.h"
#include "platform/posix/internal.h"

// Runs when the shared object leaves the process: dlclose of its last
// reference, or a normal exit. The counterpart of process detach on Windows.
// The layer's own memory goes last, so that a dlclose leaves nothing behind.
__attribute__((destructor)) static void PlatformLibraryUnloading(void) {
  ExtensionUnload();
  PosixReleaseLog();
  PosixReleaseWriterLock();
  PosixReleaseScratch();
}
