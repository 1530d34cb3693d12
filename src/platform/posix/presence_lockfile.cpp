// The presence object as an exclusive flock() lock on a file in the
// machine's runtime folder, for systems without an abstract namespace: the
// object exists while some open file description holds the lock, which the
// kernel drops with the last descriptor, so with a process that dies. The
// build chooses this file or presence_socket.cpp.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

extern "C" {

PlatformHandle PlatformOpenPresence(const char* name) {
  int fd = PosixOpenLockFile(kPosixFolderMachine, name, 0);
  if (fd < 0) return NULL;
  // The object exists while some open file description holds the exclusive
  // lock. A shared probe fails exactly then; when it succeeds the file is a
  // leftover of a process that has gone, and the object does not exist.
  if (PosixFlockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
    SysClose(fd);
    return NULL;
  }
  if (errno != EWOULDBLOCK) {
    SysClose(fd);
    return NULL;
  }
  PosixKernelObject* object = PosixNewObject(kPosixKindPresence, fd);
  if (object == NULL) SysClose(fd);
  return object;
}

PlatformHandle PlatformCreatePresence(const char* name, int* outAlreadyExisted) {
  if (outAlreadyExisted != NULL) *outAlreadyExisted = 0;
  int fd = PosixOpenLockFile(kPosixFolderMachine, name, 1);
  if (fd < 0) return NULL;
  int existed = 0;
  if (PosixFlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      SysClose(fd);
      return NULL;
    }
    existed = 1;
  }
  PosixKernelObject* object = PosixNewObject(kPosixKindPresence, fd);
  if (object == NULL) {
    if (fd >= 0) SysClose(fd);
    return NULL;
  }
  if (outAlreadyExisted != NULL) *outAlreadyExisted = existed;
  return object;
}

}  // extern "C"
