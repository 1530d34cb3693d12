// The fault hook on Windows: the table swap. While armed, every entry of the
// call table points at a stand-in that asks the shared policy
// (common/fault_hook.cpp) whether to make the call, fail it or make it
// short. The plug-in never references it, so the linker leaves it out of
// the DLL.
#include <windows.h>

#include "platform/common/fault_table.h"
#include "platform/win32/internal.h"
#include "platform/win32/syscalls.h"

namespace {

enum {
#define KV_CALL_INDEX(name, result, parameters, arguments) kCall##name,
  KOLVANE1_WIN32_SYSTEM_CALLS(KV_CALL_INDEX)
#undef KV_CALL_INDEX
      kCallCount
};
static_assert(kCallCount <= PLATFORM_FAULT_MAX_CALLS, "the fault hook's counts are too few");

const char* const kCallNames[] = {
#define KV_CALL_NAME(name, result, parameters, arguments) #name,
    KOLVANE1_WIN32_SYSTEM_CALLS(KV_CALL_NAME)
#undef KV_CALL_NAME
};

template <typename R>
R FailedResult();
template <>
BOOL FailedResult<BOOL>() {
  return FALSE;
}
template <>
HANDLE FailedResult<HANDLE>() {
  return INVALID_HANDLE_VALUE;
}
// The calls that return a DWORD (attributes, a file position) say failure
// with all its bits set.
template <>
DWORD FailedResult<DWORD>() {
  return 0xFFFFFFFFu;
}

#define KV_FAULTY(name, result, parameters, arguments)                                         \
  result WINAPI Faulty##name parameters {                                                      \
    uint32_t error = 0;                                                                        \
    if (PlatformFaultStrike(kCall##name, kPlatformFaultFails, &error) == kPlatformFaultFail) { \
      SetLastError(error);                                                                     \
      return FailedResult<result>();                                                           \
    }                                                                                          \
    return g_win32DefaultCalls.name arguments;                                                 \
  }
// WriteFile, which can come up short, the section reader, which fails with
// an empty section, and the clock, which cannot fail, are written out below.
#define KV_FAULTY_UNLESS_WRITE(name, result, parameters, arguments) \
  KV_FAULTY_##name(name, result, parameters, arguments)
#define KV_FAULTY_CreateFileW KV_FAULTY
#define KV_FAULTY_ReadFile KV_FAULTY
#define KV_FAULTY_WriteFile(name, result, parameters, arguments)
#define KV_FAULTY_FlushFileBuffers KV_FAULTY
#define KV_FAULTY_SetFilePointer KV_FAULTY
#define KV_FAULTY_SetEndOfFile KV_FAULTY
#define KV_FAULTY_GetFileInformationByHandle KV_FAULTY
#define KV_FAULTY_QueryFileFacts KV_FAULTY
#define KV_FAULTY_LockFileEx KV_FAULTY
#define KV_FAULTY_GetFileAttributesW KV_FAULTY
#define KV_FAULTY_SetFileAttributesW KV_FAULTY
#define KV_FAULTY_MoveFileExW KV_FAULTY
#define KV_FAULTY_DeleteFileW KV_FAULTY
#define KV_FAULTY_FindFirstFileW KV_FAULTY
#define KV_FAULTY_FindNextFileW KV_FAULTY
#define KV_FAULTY_GetFileType KV_FAULTY
#define KV_FAULTY_GetSecurityInfo KV_FAULTY
#define KV_FAULTY_SetFileInformationByHandle KV_FAULTY
#define KV_FAULTY_WritePrivateProfileStringA KV_FAULTY
#define KV_FAULTY_GetPrivateProfileSectionA(name, result, parameters, arguments)
#define KV_FAULTY_GetSystemTimeAsFileTime(name, result, parameters, arguments)
KOLVANE1_WIN32_SYSTEM_CALLS(KV_FAULTY_UNLESS_WRITE)

BOOL WINAPI FaultyWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD put, LPOVERLAPPED at) {
  uint32_t error = 0;
  const PlatformFaultAction action =
      PlatformFaultStrike(kCallWriteFile, kPlatformFaultWrites, &error);
  if (action == kPlatformFaultFail) {
    if (put != NULL) *put = 0;
    SetLastError(error);
    return FALSE;
  }
  if (action == kPlatformFaultHalf) length /= 2;
  return g_win32DefaultCalls.WriteFile(file, data, length, put, at);
}

DWORD WINAPI FaultyGetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD capacity,
                                             LPCSTR path) {
  uint32_t error = 0;
  if (PlatformFaultStrike(kCallGetPrivateProfileSectionA, kPlatformFaultFails, &error) ==
      kPlatformFaultFail) {
    SetLastError(error);
    if (capacity > 0) buffer[0] = '\0';
    if (capacity > 1) buffer[1] = '\0';
    return 0;
  }
  return g_win32DefaultCalls.GetPrivateProfileSectionA(section, buffer, capacity, path);
}

// The clock has no failure; it is counted, and a test may put a clock of its
// own in the table instead.
void WINAPI FaultyGetSystemTimeAsFileTime(LPFILETIME now) {
  uint32_t error = 0;
  (void)PlatformFaultStrike(kCallGetSystemTimeAsFileTime, kPlatformFaultCannotFail, &error);
  g_win32DefaultCalls.GetSystemTimeAsFileTime(now);
}

}  // namespace

int PlatformFaultTableSize(void) { return kCallCount; }

const char* PlatformFaultCallName(int index) { return kCallNames[index]; }

void PlatformFaultPointTable(int faulty) {
  if (!faulty) {
    g_win32Calls = g_win32DefaultCalls;
    return;
  }
#define KV_INSTALL(name, result, parameters, arguments) g_win32Calls.name = Faulty##name;
  KOLVANE1_WIN32_SYSTEM_CALLS(KV_INSTALL)
#undef KV_INSTALL
}

uint32_t PlatformFaultDiskFullError(void) { return ERROR_DISK_FULL; }

void PlatformFaultForgetSystem(void) { g_win32SweepDone = 0; }
