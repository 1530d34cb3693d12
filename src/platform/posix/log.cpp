// The diagnostic log's append on POSIX.
//
// The log is opened for its first line and then kept open: each later line
// looks the path up and, while it still names the file kept open, appends to
// it there, two system calls where opening, checking and closing the file
// again would take four. A path that names another file by now (the log was
// removed, moved away or replaced) or a link goes the whole way again.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

struct KeptLog {
  pthread_mutex_t lock;
  int fd;  // -1: none kept
  dev_t device;
  ino_t inode;
  char path[POSIX_PATH_CAPACITY];
};
KeptLog g_kept = {PTHREAD_MUTEX_INITIALIZER, -1, 0, 0, ""};

// Forgets the kept file; under g_kept.lock.
void DropKept(void) {
  if (g_kept.fd >= 0) SysClose(g_kept.fd);
  g_kept.fd = -1;
  g_kept.path[0] = '\0';
}

// The kept file when `native` still names it, else -1; under g_kept.lock.
int KeptFor(const char* native) {
  if (g_kept.fd < 0 || strcmp(g_kept.path, native) != 0) return -1;
  struct stat named;
  if (SysLstat(native, &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == g_kept.device &&
      named.st_ino == g_kept.inode) {
    return g_kept.fd;
  }
  DropKept();
  return -1;
}

// Opens the log the whole way. Returns a descriptor of a regular file or
// -1; *outKeep is set when the path names that file itself, not a link.
int OpenLog(const char* native, struct stat* outInfo, int* outKeep) {
  *outKeep = 0;
  // Without O_NONBLOCK a FIFO at the log's path would hold this thread in
  // open() until a reader came, with the log mutex held: every other writer
  // of the session would wait behind it.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = SysOpen(native, flags | O_CREAT | O_NOFOLLOW, 0644);
  struct stat target;
  int linked = 0;
  if (fd < 0 && errno == ELOOP) {
    // A link is followed only when it is ours or its target's owner's
    // (PosixMayFollowLink), and the file opened must be the one checked. A
    // link of our own that names nothing makes the log at its target, as
    // the Windows build does.
    int nothing = 0;
    if (!PosixMayFollowLink(native, &target, &nothing)) return -1;
    fd = SysOpen(native, nothing ? flags | O_CREAT : flags, 0644);
    linked = 1;
    if (nothing) target.st_ino = 0;
  }
  if (fd < 0) return -1;
  // Only a regular file is a log: a FIFO or a device may block a write, or
  // take it somewhere it does not belong.
  if (SysFstat(fd, outInfo) != 0 || !S_ISREG(outInfo->st_mode) ||
      (linked && target.st_ino != 0 &&
       (outInfo->st_dev != target.st_dev || outInfo->st_ino != target.st_ino))) {
    SysClose(fd);
    return -1;
  }
  *outKeep = !linked;
  return fd;
}

// Appends the line whole, or not at all. A write that comes up short (a
// disk filling up) is finished with the rest of the line; when the rest
// cannot be written either, the piece already written is cut off again, so
// that the log never keeps a cut line and no later line runs on from one.
// The cut is made only while the piece is the file's end: a line another
// process appended behind it meanwhile would go with it, and is kept (the
// cut piece then stays, reported as not written). Returns 1 when the line is
// in the file.
int AppendWhole(int fd, struct iovec* parts, int count) {
  size_t written = 0;
  while (count > 0) {
    ssize_t put = SysWritev(fd, parts, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += (size_t)put;
    PosixSkipWritten(&parts, &count, (size_t)put);
  }
  if (count == 0) return 1;
  if (written == 0) return 0;
  // Appending leaves the position at the end of what this write added.
  const off_t end = SysLseek(fd, 0, SEEK_CUR);
  struct stat now;
  if (end >= (off_t)written && SysFstat(fd, &now) == 0 && now.st_size == end) {
    SysFtruncate(fd, end - (off_t)written);
  }
  return 0;
}

}  // namespace

void PosixReleaseLog(void) {
  pthread_mutex_lock(&g_kept.lock);
  DropKept();
  pthread_mutex_unlock(&g_kept.lock);
}

extern "C" {

int PlatformAppendLogLine(const char* path, const char* stamp, const char* message) {
  char native[POSIX_PATH_CAPACITY];
  if (!PosixNativePath(path, native, sizeof native)) return 0;
  if (stamp == NULL) stamp = "";
  if (message == NULL) message = "";
  // One system call for the whole line: appends to a regular file are atomic
  // against each other, so writers that do not share the log mutex (another
  // session, or no mutex at all) still never interleave within a line.
  struct iovec parts[4];
  parts[0].iov_base = const_cast<char*>(stamp);
  parts[0].iov_len = strlen(stamp);
  parts[1].iov_base = const_cast<char*>("  ");
  parts[1].iov_len = 2;
  parts[2].iov_base = const_cast<char*>(message);
  parts[2].iov_len = strlen(message);
  parts[3].iov_base = const_cast<char*>("\n");
  parts[3].iov_len = 1;

  pthread_mutex_lock(&g_kept.lock);
  int fd = KeptFor(native);
  int keep = 1;
  if (fd < 0) {
    struct stat info;
    fd = OpenLog(native, &info, &keep);
    if (fd < 0) {
      pthread_mutex_unlock(&g_kept.lock);
      return 0;
    }
    if (keep) {
      DropKept();
      g_kept.fd = fd;
      g_kept.device = info.st_dev;
      g_kept.inode = info.st_ino;
      memcpy(g_kept.path, native, strlen(native) + 1);
    }
  }
  const int whole = AppendWhole(fd, parts, 4);
  if (!keep) SysClose(fd);
  pthread_mutex_unlock(&g_kept.lock);
  return whole;
}

}  // extern "C"
