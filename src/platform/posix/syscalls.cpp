// The table of the layer's system calls, pointing at the plain calls.
#include "platform/posix/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

// Its own entry, so that a test can take the unnamed file away from the
// file system and send the writer down the named-temporary road.
static int open_tmpfile(const char* folder, int flags, mode_t mode) {
#ifdef O_TMPFILE
  return open(folder, flags | O_TMPFILE, mode);
#else
  (void)folder;
  (void)flags;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

#define POSIX_CALL_DEFINE(Name, system, type, params, args, failure, kind) \
  type PosixStandard##Name params { return ::system args; }
POSIX_SYSCALLS(POSIX_CALL_DEFINE)
#undef POSIX_CALL_DEFINE

#define POSIX_CALL_ENTRY(Name, system, type, params, args, failure, kind) \
  {#system, (PosixAnyFunction)PosixStandard##Name, (PosixAnyFunction)PosixStandard##Name},
PosixSyscall g_posixSyscalls[kPosixCallCount] = {POSIX_SYSCALLS(POSIX_CALL_ENTRY)};
#undef POSIX_CALL_ENTRY
