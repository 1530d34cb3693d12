/*
 * Swaps the entries of g_win32Calls for wrappers that forward to g_win32DefaultCalls until the
 * planned call comes up. Arming stores the plan and resets the count before the wrappers go in;
 * each wrapper asks Fire whether its turn has come. Disarming restores the table but leaves the
 * fired name readable. Plan, count and name are plain globals without a lock, so one plan is in
 * force at a time.
 */
#include "win32_faults.h"

#include <string.h>

#include "platform/win32/syscalls.h"

namespace {

Win32Fault g_fault;
int g_count;
const char* g_fired = "";

// No general definition, so a table call with another result type needs its own specialization to
// link.
template <typename R>
R FailedResult();
template <>
BOOL FailedResult<BOOL>() { return FALSE; }
template <>
HANDLE FailedResult<HANDLE>() { return INVALID_HANDLE_VALUE; }
// The DWORD calls (attributes, file pointer) say failure with all bits set.
template <>
DWORD FailedResult<DWORD>() { return 0xFFFFFFFFu; }

// With call "WriteFile" and nth 2, the first WriteFile passes, other names go uncounted, and the
// second fires. After that nothing counts until the next arming.
int Fire(const char* name) {
  if (g_fault.nth == 0 || g_fired[0] != '\0') return 0;
  if (g_fault.call != NULL && strcmp(g_fault.call, name) != 0) return 0;
  if (++g_count != g_fault.nth) return 0;
  g_fired = name;
  return 1;
}

#define KV_FAULTY_CALL(name, result, parameters, arguments) \
  result WINAPI Faulty##name parameters {                   \
    if (Fire(#name)) {                                      \
      SetLastError(g_fault.error);                          \
      return FailedResult<result>();                        \
    }                                                       \
    return g_win32DefaultCalls.name arguments;              \
  }
KOLVANE1_WIN32_SYSTEM_CALLS(KV_FAULTY_CALL)
#undef KV_FAULTY_CALL

// A short write: half of what it was given, reported as done.
BOOL WINAPI ShortWriteFile(HANDLE h, LPCVOID d, DWORD n, LPDWORD g, LPOVERLAPPED o) {
  // Five bytes become two; a single byte goes out whole, yet still counts as fired.
  if (Fire("WriteFile") && n > 1) n /= 2;
  return g_win32DefaultCalls.WriteFile(h, d, n, g, o);
}

}  // namespace

void Win32FaultsArm(const Win32Fault& fault) {
  g_fault = fault;
  g_count = 0;
  g_fired = "";
#define KV_INSTALL(name, result, parameters, arguments) g_win32Calls.name = Faulty##name;
  KOLVANE1_WIN32_SYSTEM_CALLS(KV_INSTALL)
#undef KV_INSTALL
  if (fault.shortWrite) g_win32Calls.WriteFile = ShortWriteFile;
}

int Win32FaultsDisarm(void) {
  g_win32Calls = g_win32DefaultCalls;
  const int fired = g_fired[0] != '\0';
  g_fault.nth = 0;
  return fired;
}

const char* Win32FaultsFiredCall(void) { return g_fired; }
