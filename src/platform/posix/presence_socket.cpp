// The presence object as a datagram socket bound to a name in Linux's
// abstract namespace. Such a name has no file: nobody, whatever folder he
// owns, can unlink it from under its holder and let a second client serve
// beside the first, and it goes with the last descriptor, so with a process
// that dies. The build chooses this file or presence_lockfile.cpp.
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

namespace {

// The abstract name of a presence object: "kolvane1 " and the object name
// as its lock file would be called. Abstract names are machine-wide (per
// network namespace), so a runtime folder set for the platform layer, which
// keeps tests that run side by side apart, goes into the name by its
// identity (device and inode): every spelling of one folder ("/x", "/x/",
// a link to it) gives one name, as it gives one lock file. Writes the
// address and its length; 0 when the name is too long or the folder cannot
// be had.
int AbstractAddress(const char* name, struct sockaddr_un* out, socklen_t* outLength) {
  char file[200];
  if (!PosixLockFileName(name, file, sizeof file)) return 0;
  char text[sizeof out->sun_path];
  int written;
  const char* configured = getenv("KOLVANE1_RUNTIME_DIR");
  if (configured != NULL && configured[0] != '\0') {
    int folder = PosixOpenRuntimeFolder(kPosixFolderMachine);
    if (folder < 0) return 0;
    struct stat info;
    int known = SysFstat(folder, &info) == 0;
    SysClose(folder);
    if (!known) return 0;
    written = snprintf(text, sizeof text, "kolvane1 %llx:%llx %s", (unsigned long long)info.st_dev,
                       (unsigned long long)info.st_ino, file);
  } else {
    written = snprintf(text, sizeof text, "kolvane1 %s", file);
  }
  // The leading NUL of an abstract name takes one byte of the path.
  if (written < 0 || (size_t)written + 1 > sizeof out->sun_path) return 0;
  memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  memcpy(out->sun_path + 1, text, (size_t)written);
  *outLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)written);
  return 1;
}

int PresenceSocket() { return SysSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

}  // namespace

extern "C" {

PlatformHandle PlatformOpenPresence(const char* name) {
  struct sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) return NULL;
  int fd = PresenceSocket();
  if (fd < 0) return NULL;
  // A datagram connect only looks the name up: it succeeds exactly while
  // some socket is bound to it, and sends nothing to the holder.
  int found = SysConnect(fd, (const struct sockaddr*)&address, length) == 0;
  SysClose(fd);
  if (!found) return NULL;
  // The handle holds nothing: closing it leaves the holder's name alone.
  return PosixNewObject(kPosixKindPresence, -1);
}

PlatformHandle PlatformCreatePresence(const char* name, int* outAlreadyExisted) {
  if (outAlreadyExisted != NULL) *outAlreadyExisted = 0;
  struct sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) return NULL;
  int fd = PresenceSocket();
  if (fd < 0) return NULL;
  int existed = 0;
  if (SysBind(fd, (const struct sockaddr*)&address, length) != 0) {
    if (errno != EADDRINUSE) {
      SysClose(fd);
      return NULL;
    }
    // Someone holds the name. As on Windows, the caller gets a handle to
    // the existing object and is told it existed.
    SysClose(fd);
    fd = -1;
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
