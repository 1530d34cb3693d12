// The fault hook on POSIX: while armed, every table entry points at a
// stand-in that numbers the call and, at the armed number, fails it instead
// of making it.
#include "platform/common/fault_hook.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

uint32_t g_target;
uint32_t g_error;
uint32_t g_numbered;
uint32_t g_writes;
int g_fired;
const char* g_firedCall;
uint32_t g_callsOf[kPosixCallCount];
uint32_t g_refused[kPosixCallCount];  // errno + 1, or 0

// Counts the call; returns the error it is to fail with, or 0, and sets
// *outShort for a write that is to come up short.
int Strike(int index, int kind, int* outShort) {
  __atomic_add_fetch(&g_callsOf[index], 1, __ATOMIC_RELAXED);
  if (kind == kPosixCannotFail) return 0;
  if (g_refused[index] != 0) return (int)g_refused[index] - 1;
  uint32_t number = __atomic_add_fetch(&g_numbered, 1, __ATOMIC_RELAXED);
  if (g_target == 0 || __atomic_load_n(&g_fired, __ATOMIC_RELAXED)) return 0;
  if (g_error == PLATFORM_FAULT_SHORT_WRITE) {
    if (kind != kPosixWrites) return 0;
    if (__atomic_add_fetch(&g_writes, 1, __ATOMIC_RELAXED) != g_target) return 0;
    if (__atomic_exchange_n(&g_fired, 1, __ATOMIC_RELAXED)) return 0;
    g_firedCall = g_posixSyscalls[index].name;
    *outShort = 1;
    return 0;
  }
  if (number != g_target || __atomic_exchange_n(&g_fired, 1, __ATOMIC_RELAXED)) return 0;
  g_firedCall = g_posixSyscalls[index].name;
  return (int)g_error;
}

// A short write gives the call half of what it asked for: the first parts,
// the last of them cut, into `cut`. Returns their number.
int HalfOf(const struct iovec* parts, int count, struct iovec* cut, int capacity) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  size_t want = total / 2;
  int used = 0;
  for (int i = 0; i < count && want > 0 && used < capacity; ++i, ++used) {
    cut[used] = parts[i];
    if (cut[used].iov_len > want) cut[used].iov_len = want;
    want -= cut[used].iov_len;
  }
  return used;
}

ssize_t ShortWritev(int fd, const struct iovec* parts, int count) {
  struct iovec cut[64];
  int used = HalfOf(parts, count, cut, 64);
  return used == 0 ? 0 : PosixStandardWritev(fd, cut, used);
}

ssize_t ShortPwritev(int fd, const struct iovec* parts, int count, off_t at) {
  struct iovec cut[64];
  int used = HalfOf(parts, count, cut, 64);
  return used == 0 ? 0 : PosixStandardPwritev(fd, cut, used, at);
}

// The stand-ins. A call that gives up its descriptor whatever happens is
// made, and then reported failed; any other failing call is not made.
#define POSIX_FAULTY_WRITES_Writev(args) return ShortWritev args;
#define POSIX_FAULTY_WRITES_Pwritev(args) return ShortPwritev args;
#define POSIX_FAULTY_DEFINE(Name, system, type, params, args, failure, kind) \
  type Faulty##Name params {                                                 \
    int shortWrite = 0;                                                      \
    const int error = Strike(kPosixCall##Name, kind, &shortWrite);           \
    if (error != 0) {                                                        \
      if (kind == kPosixReleases) (void)PosixStandard##Name args;            \
      errno = error;                                                         \
      return failure;                                                        \
    }                                                                        \
    POSIX_FAULTY_SHORT_##kind(Name, args) return PosixStandard##Name args;   \
  }
#define POSIX_FAULTY_SHORT_kPosixFails(Name, args)
#define POSIX_FAULTY_SHORT_kPosixReleases(Name, args)
#define POSIX_FAULTY_SHORT_kPosixCannotFail(Name, args)
#define POSIX_FAULTY_SHORT_kPosixWrites(Name, args) \
  if (shortWrite) {                                 \
    POSIX_FAULTY_WRITES_##Name(args)                \
  }
POSIX_SYSCALLS(POSIX_FAULTY_DEFINE)
#undef POSIX_FAULTY_DEFINE

const PosixAnyFunction kFaulty[kPosixCallCount] = {
#define POSIX_FAULTY_ENTRY(Name, system, type, params, args, failure, kind) \
  (PosixAnyFunction) Faulty##Name,
    POSIX_SYSCALLS(POSIX_FAULTY_ENTRY)
#undef POSIX_FAULTY_ENTRY
};

void PointTable(int faulty) {
  for (int i = 0; i < kPosixCallCount; ++i) {
    __atomic_store_n(&g_posixSyscalls[i].current, faulty ? kFaulty[i] : g_posixSyscalls[i].standard,
                     __ATOMIC_RELAXED);
  }
}

}  // namespace

extern "C" {

void PlatformFaultArm(uint32_t call, uint32_t error) {
  PointTable(0);
  g_target = call;
  g_error = error;
  g_numbered = 0;
  g_writes = 0;
  g_fired = 0;
  g_firedCall = NULL;
  memset(g_callsOf, 0, sizeof g_callsOf);
  memset(g_refused, 0, sizeof g_refused);
  PointTable(1);
}

void PlatformFaultRefuse(const char* name, uint32_t error) {
  for (int i = 0; name != NULL && i < kPosixCallCount; ++i) {
    if (strcmp(g_posixSyscalls[i].name, name) == 0) g_refused[i] = error + 1;
  }
}

void PlatformFaultDisarm(void) { PointTable(0); }

uint32_t PlatformFaultCalls(void) { return __atomic_load_n(&g_numbered, __ATOMIC_RELAXED); }

uint32_t PlatformFaultCallsOf(const char* name) {
  if (name == NULL) return 0;
  for (int i = 0; i < kPosixCallCount; ++i) {
    if (strcmp(g_posixSyscalls[i].name, name) == 0) {
      return __atomic_load_n(&g_callsOf[i], __ATOMIC_RELAXED);
    }
  }
  return 0;
}

int PlatformFaultFired(void) { return __atomic_load_n(&g_fired, __ATOMIC_RELAXED); }

const char* PlatformFaultFiredCall(void) { return g_fired ? g_firedCall : NULL; }

void PlatformFaultForgetOnceOnly(void) {
  PosixForgetSweep();
  PosixForgetReplacements();
  PosixReleaseScratch();
  PosixReleaseLog();
}

}  // extern "C"
