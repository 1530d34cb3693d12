// The table of system calls the Windows layer's file work goes through.
#include "platform/win32/syscalls.h"

namespace {

BOOL WINAPI MissingSetInformation(HANDLE, int, LPVOID, DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

typedef BOOL(WINAPI* SetInformationCall)(HANDLE, int, LPVOID, DWORD);

// Every thread that races here finds the same address and stores the same
// value, so the lookup needs no lock. A test build may hide the call, so
// that the suite runs the route of the systems that lack it.
BOOL WINAPI ResolveSetInformation(HANDLE file, int kind, LPVOID record, DWORD size) {
  SetInformationCall call = MissingSetInformation;
#ifndef KOLVANE1_WIN32_HIDE_BY_HANDLE_CALLS
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC found = kernel != NULL ? GetProcAddress(kernel, "SetFileInformationByHandle") : NULL;
  if (found != NULL) call = reinterpret_cast<SetInformationCall>(reinterpret_cast<void*>(found));
#endif
  // A test that put a function of its own here keeps it.
  if (g_win32Calls.SetFileInformationByHandle == ResolveSetInformation) {
    g_win32Calls.SetFileInformationByHandle = call;
  }
  return call(file, kind, record, size);
}

}  // namespace

#define KOLVANE1_WIN32_CALL_DEFAULT(name, result, parameters, arguments) name,
#define SetFileInformationByHandle ResolveSetInformation
const Win32SystemCalls g_win32DefaultCalls = {
    KOLVANE1_WIN32_SYSTEM_CALLS(KOLVANE1_WIN32_CALL_DEFAULT)};
Win32SystemCalls g_win32Calls = {KOLVANE1_WIN32_SYSTEM_CALLS(KOLVANE1_WIN32_CALL_DEFAULT)};
#undef SetFileInformationByHandle
#undef KOLVANE1_WIN32_CALL_DEFAULT
