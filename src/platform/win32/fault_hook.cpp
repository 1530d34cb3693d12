// The fault hook on Windows: while armed, every entry of the call table
// points at a stand-in that numbers the call and, at the armed number, fails
// it instead of making it. The plug-in never references it, so the linker
// leaves it out of the DLL.
#include "platform/common/fault_hook.h"

#include <windows.h>

#include <string.h>

#include "platform/win32/internal.h"
#include "platform/win32/syscalls.h"

namespace {

enum {
#define KV_CALL_INDEX(name, result, parameters, arguments) kCall##name,
  KOLVANE1_WIN32_SYSTEM_CALLS(KV_CALL_INDEX)
#undef KV_CALL_INDEX
      kCallCount
};

const char* const kCallNames[] = {
#define KV_CALL_NAME(name, result, parameters, arguments) #name,
    KOLVANE1_WIN32_SYSTEM_CALLS(KV_CALL_NAME)
#undef KV_CALL_NAME
};

uint32_t g_target;
uint32_t g_error;
volatile LONG g_numbered;
volatile LONG g_writes;
volatile LONG g_fired;
const char* g_firedCall;
volatile LONG g_callsOf[kCallCount];
uint32_t g_refused[kCallCount];  // error + 1, or 0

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

// Counts the call; returns the error it is to fail with, or 0, and sets
// *outShort for a write that is to come up short.
uint32_t Strike(int index, int* outShort) {
  InterlockedIncrement(&g_callsOf[index]);
  if (g_refused[index] != 0) return g_refused[index] - 1;
  const uint32_t number = (uint32_t)InterlockedIncrement(&g_numbered);
  if (g_target == 0 || g_fired) return 0;
  if (g_error == PLATFORM_FAULT_SHORT_WRITE) {
    if (index != kCallWriteFile) return 0;
    if ((uint32_t)InterlockedIncrement(&g_writes) != g_target) return 0;
    if (InterlockedExchange(&g_fired, 1)) return 0;
    g_firedCall = kCallNames[index];
    *outShort = 1;
    return 0;
  }
  if (number != g_target || InterlockedExchange(&g_fired, 1)) return 0;
  g_firedCall = kCallNames[index];
  return g_error;
}

#define KV_FAULTY(name, result, parameters, arguments) \
  result WINAPI Faulty##name parameters {              \
    int shortened = 0;                                 \
    uint32_t error = Strike(kCall##name, &shortened);  \
    if (error != 0) {                                  \
      SetLastError(error);                             \
      return FailedResult<result>();                   \
    }                                                  \
    return g_win32DefaultCalls.name arguments;         \
  }
// WriteFile, which can come up short, and the section reader, which fails
// with an empty section, are written out below.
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
KOLVANE1_WIN32_SYSTEM_CALLS(KV_FAULTY_UNLESS_WRITE)

BOOL WINAPI FaultyWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD put, LPOVERLAPPED at) {
  int shortened = 0;
  uint32_t error = Strike(kCallWriteFile, &shortened);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (shortened) length /= 2;
  return g_win32DefaultCalls.WriteFile(file, data, length, put, at);
}

DWORD WINAPI FaultyGetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD capacity,
                                             LPCSTR path) {
  int shortened = 0;
  uint32_t error = Strike(kCallGetPrivateProfileSectionA, &shortened);
  if (error != 0) {
    SetLastError(error);
    if (capacity > 0) buffer[0] = '\0';
    if (capacity > 1) buffer[1] = '\0';
    return 0;
  }
  return g_win32DefaultCalls.GetPrivateProfileSectionA(section, buffer, capacity, path);
}

int IndexOf(const char* name) {
  for (int i = 0; i < kCallCount; ++i) {
    if (strcmp(kCallNames[i], name) == 0) return i;
  }
  return -1;
}

}  // namespace

extern "C" {

void PlatformFaultArm(uint32_t call, uint32_t error) {
  g_target = call;
  g_error = error;
  g_numbered = 0;
  g_writes = 0;
  g_fired = 0;
  g_firedCall = NULL;
  memset((void*)g_callsOf, 0, sizeof g_callsOf);
  memset(g_refused, 0, sizeof g_refused);
#define KV_INSTALL(name, result, parameters, arguments) g_win32Calls.name = Faulty##name;
  KOLVANE1_WIN32_SYSTEM_CALLS(KV_INSTALL)
#undef KV_INSTALL
}

void PlatformFaultRefuse(const char* name, uint32_t error) {
  int index = IndexOf(name);
  if (index >= 0) g_refused[index] = error + 1;
}

void PlatformFaultDisarm(void) {
  g_win32Calls = g_win32DefaultCalls;
  g_target = 0;
  memset(g_refused, 0, sizeof g_refused);
}

uint32_t PlatformFaultCalls(void) { return (uint32_t)g_numbered; }

uint32_t PlatformFaultCallsOf(const char* name) {
  int index = IndexOf(name);
  return index >= 0 ? (uint32_t)g_callsOf[index] : 0;
}

int PlatformFaultFired(void) { return g_fired ? 1 : 0; }

const char* PlatformFaultFiredCall(void) { return g_firedCall; }

void PlatformFaultForgetOnceOnly(void) { g_win32SweepDone = 0; }

}  // extern "C"
