// The fault hook on POSIX: the table swap. While armed, every table entry
// points at a stand-in that asks the shared policy (common/fault_hook.cpp)
// whether to make the call, fail it or make it short.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/common/fault_table.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

static_assert(kPosixCallCount <= PLATFORM_FAULT_MAX_CALLS, "the fault hook's counts are too few");

namespace {

PlatformFaultKind KindOf(int kind) {
  if (kind == kPosixWrites) return kPlatformFaultWrites;
  if (kind == kPosixCannotFail) return kPlatformFaultCannotFail;
  return kPlatformFaultFails;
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
    uint32_t error = 0;                                                      \
    const PlatformFaultAction action =                                       \
        PlatformFaultStrike(kPosixCall##Name, KindOf(kind), &error);         \
    if (action == kPlatformFaultFail) {                                      \
      if (kind == kPosixReleases) (void)PosixStandard##Name args;            \
      errno = (int)error;                                                    \
      return failure;                                                        \
    }                                                                        \
    POSIX_FAULTY_SHORT_##kind(Name, args) return PosixStandard##Name args;   \
  }
#define POSIX_FAULTY_SHORT_kPosixFails(Name, args)
#define POSIX_FAULTY_SHORT_kPosixReleases(Name, args)
#define POSIX_FAULTY_SHORT_kPosixCannotFail(Name, args)
#define POSIX_FAULTY_SHORT_kPosixWrites(Name, args) \
  if (action == kPlatformFaultHalf) {               \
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

}  // namespace

int PlatformFaultTableSize(void) { return kPosixCallCount; }

const char* PlatformFaultCallName(int index) { return g_posixSyscalls[index].name; }

void PlatformFaultPointTable(int faulty) {
  for (int i = 0; i < kPosixCallCount; ++i) {
    __atomic_store_n(&g_posixSyscalls[i].current, faulty ? kFaulty[i] : g_posixSyscalls[i].standard,
                     __ATOMIC_RELAXED);
  }
}

uint32_t PlatformFaultDiskFullError(void) { return ENOSPC; }

void PlatformFaultForgetSystem(void) {
  PosixForgetSweep();
  PosixForgetReplacements();
  PosixReleaseScratch();
  PosixReleaseLog();
  PosixReleaseWriterLock();
}
