// The fault hook's policy, the same on every system: which call fails, how
// a write comes up short, what is counted. The system's hook (posix/ or
// win32/fault_hook.cpp) only swaps its table and says what a call is.
#include "platform/common/fault_hook.h"

#include <string.h>

#include "platform/common/fault_table.h"

namespace {

uint32_t g_target;
uint32_t g_error;
uint32_t g_numbered;
uint32_t g_writes;
int g_fired;
int g_diskFull;  // the disk has filled up: every later write fails
const char* g_firedCall;
uint32_t g_callsOf[PLATFORM_FAULT_MAX_CALLS];
uint32_t g_refused[PLATFORM_FAULT_MAX_CALLS];  // error + 1, or 0

int IndexOf(const char* name) {
  if (name == NULL) return -1;
  const int size = PlatformFaultTableSize();
  for (int i = 0; i < size; ++i) {
    if (strcmp(PlatformFaultCallName(i), name) == 0) return i;
  }
  return -1;
}

int Fire(int index) {
  if (__atomic_exchange_n(&g_fired, 1, __ATOMIC_RELAXED)) return 0;
  g_firedCall = PlatformFaultCallName(index);
  return 1;
}

}  // namespace

PlatformFaultAction PlatformFaultStrike(int index, PlatformFaultKind kind, uint32_t* outError) {
  __atomic_add_fetch(&g_callsOf[index], 1, __ATOMIC_RELAXED);
  if (kind == kPlatformFaultCannotFail) return kPlatformFaultMake;
  if (g_refused[index] != 0) {
    *outError = g_refused[index] - 1;
    return kPlatformFaultFail;
  }
  const uint32_t number = __atomic_add_fetch(&g_numbered, 1, __ATOMIC_RELAXED);
  if (g_target == 0) return kPlatformFaultMake;
  if (g_error == PLATFORM_FAULT_SHORT_WRITE || g_error == PLATFORM_FAULT_DISK_FULL) {
    if (kind != kPlatformFaultWrites) return kPlatformFaultMake;
    if (__atomic_load_n(&g_diskFull, __ATOMIC_RELAXED)) {
      *outError = PlatformFaultDiskFullError();
      return kPlatformFaultFail;
    }
    if (__atomic_add_fetch(&g_writes, 1, __ATOMIC_RELAXED) != g_target || !Fire(index)) {
      return kPlatformFaultMake;
    }
    if (g_error == PLATFORM_FAULT_DISK_FULL) __atomic_store_n(&g_diskFull, 1, __ATOMIC_RELAXED);
    return kPlatformFaultHalf;
  }
  if (number != g_target || __atomic_load_n(&g_fired, __ATOMIC_RELAXED) || !Fire(index)) {
    return kPlatformFaultMake;
  }
  *outError = g_error;
  return kPlatformFaultFail;
}

extern "C" {

void PlatformFaultArm(uint32_t call, uint32_t error) {
  PlatformFaultPointTable(0);
  g_target = call;
  g_error = error;
  g_numbered = 0;
  g_writes = 0;
  g_fired = 0;
  g_diskFull = 0;
  g_firedCall = NULL;
  memset(g_callsOf, 0, sizeof g_callsOf);
  memset(g_refused, 0, sizeof g_refused);
  PlatformFaultPointTable(1);
}

void PlatformFaultRefuse(const char* name, uint32_t error) {
  const int index = IndexOf(name);
  if (index >= 0) g_refused[index] = error + 1;
}

void PlatformFaultDisarm(void) {
  PlatformFaultPointTable(0);
  g_target = 0;
  memset(g_refused, 0, sizeof g_refused);
}

uint32_t PlatformFaultCalls(void) { return __atomic_load_n(&g_numbered, __ATOMIC_RELAXED); }

uint32_t PlatformFaultCallsOf(const char* name) {
  const int index = IndexOf(name);
  return index >= 0 ? __atomic_load_n(&g_callsOf[index], __ATOMIC_RELAXED) : 0;
}

int PlatformFaultFired(void) { return __atomic_load_n(&g_fired, __ATOMIC_RELAXED) ? 1 : 0; }

const char* PlatformFaultFiredCall(void) { return g_fired ? g_firedCall : NULL; }

void PlatformFaultForgetOnceOnly(void) { PlatformFaultForgetSystem(); }

}  // extern "C"
