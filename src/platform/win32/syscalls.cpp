// The table of system calls the Windows layer's file work goes through.
#include "platform/win32/syscalls.h"

#include <string.h>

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

// The native file query of every NT system, as its records are laid out.
struct IoStatusRecord {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};
struct StandardRecord {
  LARGE_INTEGER allocationSize;
  LARGE_INTEGER endOfFile;
  ULONG numberOfLinks;
  BOOLEAN deletePending;
  BOOLEAN directory;
};
enum { kFileStandardInformation = 5, kFileInternalInformation = 6 };
typedef LONG(WINAPI* QueryCall)(HANDLE, IoStatusRecord*, PVOID, ULONG, int);

QueryCall NativeQuery() {
  static QueryCall call;
  static volatile LONG looked;
  if (!looked) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC found = ntdll != NULL ? GetProcAddress(ntdll, "NtQueryInformationFile") : NULL;
    call = reinterpret_cast<QueryCall>(reinterpret_cast<void*>(found));
    InterlockedExchange(&looked, 1);
  }
  return call;
}

}  // namespace

BOOL WINAPI Win32QueryFileFacts(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out) {
  QueryCall query = NativeQuery();
  if (query == NULL) return g_win32Calls.GetFileInformationByHandle(file, out);
  StandardRecord standard;
  LARGE_INTEGER index;
  IoStatusRecord status;
  if (query(file, &status, &standard, sizeof standard, kFileStandardInformation) < 0 ||
      query(file, &status, &index, sizeof index, kFileInternalInformation) < 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  memset(out, 0, sizeof *out);
  out->nFileSizeHigh = (DWORD)(standard.endOfFile.QuadPart >> 32);
  out->nFileSizeLow = (DWORD)standard.endOfFile.QuadPart;
  out->nNumberOfLinks = standard.numberOfLinks;
  out->nFileIndexHigh = (DWORD)(index.QuadPart >> 32);
  out->nFileIndexLow = (DWORD)index.QuadPart;
  if (standard.directory) out->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  return TRUE;
}

#define QueryFileFacts Win32QueryFileFacts
#define KOLVANE1_WIN32_CALL_DEFAULT(name, result, parameters, arguments) name,
#define SetFileInformationByHandle ResolveSetInformation
const Win32SystemCalls g_win32DefaultCalls = {
    KOLVANE1_WIN32_SYSTEM_CALLS(KOLVANE1_WIN32_CALL_DEFAULT)};
Win32SystemCalls g_win32Calls = {KOLVANE1_WIN32_SYSTEM_CALLS(KOLVANE1_WIN32_CALL_DEFAULT)};
#undef SetFileInformationByHandle
#undef QueryFileFacts
#undef KOLVANE1_WIN32_CALL_DEFAULT
