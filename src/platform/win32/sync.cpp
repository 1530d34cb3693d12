// The named session mutex and the machine-wide presence event on Windows.
#include <windows.h>

#include "platform/platform.h"

extern "C" {

PlatformHandle PlatformCreateSessionMutex(const char* name) {
  // A name without a namespace prefix lives in the caller's session; an
  // existing mutex of that name is opened.
  return CreateMutexA(NULL, FALSE, name);
}

void PlatformWaitMutex(PlatformHandle mutex) {
  if (mutex != NULL) WaitForSingleObject(mutex, INFINITE);
}

void PlatformReleaseMutex(PlatformHandle mutex) {
  if (mutex != NULL) ReleaseMutex(mutex);
}

PlatformHandle PlatformOpenPresence(const char* name) {
  // Full access: EVENT_ALL_ACCESS.
  return OpenEventA(0x1F0003, FALSE, name);
}

PlatformHandle PlatformCreatePresence(const char* name, int* outAlreadyExisted) {
  if (outAlreadyExisted != NULL) *outAlreadyExisted = 0;
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, name);
  if (event != NULL && outAlreadyExisted != NULL) {
    *outAlreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
  }
  return event;
}

void PlatformCloseHandle(PlatformHandle handle) {
  if (handle != NULL) CloseHandle(handle);
}

}  // extern "C"
