// The replacement of a profile file on POSIX: the new text goes to a fresh
// temporary file in the same folder, is flushed and takes the old file's
// name in one rename, so that a reader sees the old file or the new one and
// a failure at any point leaves the old file as it was.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/temporary_name.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

// An unpredictable name, so that no other user can plant a file or link
// where the temporary file is about to go (O_EXCL refuses it in any case):
// a secret drawn once per process from the kernel, mixed with a counter.
uint64_t g_suffixSecret;

void RandomSuffix(char* out) {
  uint64_t& secret = g_suffixSecret;
  static uint64_t counter;
  uint64_t key = __atomic_load_n(&secret, __ATOMIC_RELAXED);
  if (key == 0) {
    if (SysGetrandom(&key, sizeof key, GRND_NONBLOCK) != (ssize_t)sizeof key) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      key =
          ((uint64_t)now.tv_nsec << 32) ^ (uint64_t)now.tv_sec ^ ((uint64_t)PosixProcessId() << 16);
    }
    key |= 1;
    uint64_t none = 0;
    if (!__atomic_compare_exchange_n(&secret, &none, key, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED)) {
      key = none;
    }
  }
  // The secret and the draw's number: a different name for every draw, in
  // every thread.
  ProfileTemporarySuffix(
      key + __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9e3779b97f4a7c15ull, out);
}

// Forms a fresh temporary name beside `target`. Returns 0 when it does not
// fit.
int TemporaryName(const char* target, char* outPath, size_t capacity) {
  char suffix[17];
  RandomSuffix(suffix);
  const size_t folderLength = PosixFolderLength(target);
  if (folderLength >= capacity) return 0;
  memcpy(outPath, target, folderLength);
  return ProfileTemporaryName((uint32_t)PosixProcessId(), suffix, outPath + folderLength,
                              capacity - folderLength) != 0;
}

// Writes the whole new text to `fd`, flushes it and closes it. Returns 1 on
// success; closes `fd` either way.
int FillAndClose(int fd, PosixNewText* text) {
  int ok = PosixWriteAll(fd, text->parts, text->count);
  // On disk before it is put in place, or a crash could leave an empty file
  // under the old name.
  ok = ok && SysFsync(fd) == 0;
  ok = SysClose(fd) == 0 && ok;
  return ok;
}

// The file system may hand out an unnamed file (Linux, O_TMPFILE): then a
// crash at any moment leaves nothing behind. Returns its descriptor or -1.
int CreateUnnamed(const char* target, mode_t mode) {
  char folder[POSIX_PATH_CAPACITY];
  PosixFolderOf(target, folder);
  int fd;
  do {
    fd = SysOpenUnnamed(folder, O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives the unnamed file `fd` the name `path`; fails when the name is taken.
int LinkUnnamed(int fd, const char* path) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return SysLinkAt(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

int CreateNamed(const char* target, mode_t mode, char* outPath, size_t capacity) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!TemporaryName(target, outPath, capacity)) return -1;
    int fd =
        SysOpen(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

// The group a new file in `target`'s folder gets, known from the last
// folder written in or asked of the new file `fd`.
struct KnownGroup {
  pthread_mutex_t lock;
  char folder[POSIX_PATH_CAPACITY];
  gid_t group;
};
KnownGroup g_newFileGroup = {PTHREAD_MUTEX_INITIALIZER, "", 0};

int NewFileGroup(const char* target, int fd, gid_t* outGroup) {
  const size_t length = PosixFolderLength(target);
  pthread_mutex_lock(&g_newFileGroup.lock);
  int known = g_newFileGroup.folder[0] != '\0' &&
              strncmp(g_newFileGroup.folder, target, length) == 0 &&
              g_newFileGroup.folder[length] == '\0';
  if (known) *outGroup = g_newFileGroup.group;
  pthread_mutex_unlock(&g_newFileGroup.lock);
  if (known) return 1;
  struct stat fresh;
  if (SysFstat(fd, &fresh) != 0) return 0;
  *outGroup = fresh.st_gid;
  pthread_mutex_lock(&g_newFileGroup.lock);
  if (length < sizeof g_newFileGroup.folder) {
    memcpy(g_newFileGroup.folder, target, length);
    g_newFileGroup.folder[length] = '\0';
    g_newFileGroup.group = fresh.st_gid;
  }
  pthread_mutex_unlock(&g_newFileGroup.lock);
  return 1;
}

// A folder that refuses us a new file: the one case where the text may still
// go in place. A full disk, an I/O error or any other failure to make the
// file means the new text cannot be stored safely, and the write fails.
int FolderRefusesNewFile(int error) { return error == EACCES || error == EPERM; }

// Gives the named temporary the name of a file that did not exist when the
// write began, unless another writer has made that file meanwhile: its
// text must not be lost (kPosixStartOver). A file system that cannot refuse to
// replace takes a link, which cannot replace either, and loses the
// temporary name after.
int PlaceNewFile(const char* temporary, const char* target) {
  if (SysRenameAt2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
    return kPosixReplaced;
  int outcome = errno == EEXIST ? kPosixStartOver : kPosixFailed;
  if (errno == EINVAL || errno == ENOSYS) {
    if (SysLinkAt(AT_FDCWD, temporary, AT_FDCWD, target, 0) == 0) {
      outcome = kPosixReplaced;
    } else if (errno == EEXIST) {
      outcome = kPosixStartOver;
    }
  }
  // Tried again: a temporary name left on the new file would be a second
  // link, and the next write would find the file hard-linked and go in place.
  for (int attempt = 0; attempt < 3 && SysUnlink(temporary) != 0 && errno != ENOENT; ++attempt) {
  }
  return outcome;
}

}  // namespace

// Writes the new text to a temporary file and puts it in place of `target`.
// kPosixCannotReplace: nothing was changed, and the folder or the old file's
// group stand against a new file; the caller may write in place instead.
int PosixReplaceWhole(const char* target, const struct stat* old, PosixNewText* text) {
  // A new file gets the usual 0666 less the umask; an old one keeps its
  // permission bits and its group.
  const mode_t oldMode = old != NULL ? old->st_mode & 07777 : 0;
  const mode_t mode = old != NULL ? 0600 : 0666;
  char temporary[POSIX_PATH_CAPACITY];
  int named = 0;
  // A new file is made unnamed where the file system can, and takes its
  // name in one step, so that a crash leaves nothing half made behind. An
  // old file's replacement goes to a named temporary: giving an unnamed
  // file a name for the rename costs a link through /proc, a third of the
  // whole write on tmpfs, and a temporary that a crash leaves is removed by
  // the next process's first write.
  int fd = old != NULL ? -1 : CreateUnnamed(target, mode);
  if (fd < 0) {
    fd = CreateNamed(target, mode, temporary, sizeof temporary);
    if (fd < 0) return FolderRefusesNewFile(errno) ? kPosixCannotReplace : kPosixFailed;
    named = 1;
  }
  int ok = 1;
  if (old != NULL) {
    // The group a new file gets in this folder is learnt from the first
    // one and then known: it is the process's group or, in a set-group-id
    // folder, the folder's.
    gid_t group;
    if (!NewFileGroup(target, fd, &group)) {
      ok = 0;
    } else if (group != old->st_gid && SysFchown(fd, (uid_t)-1, old->st_gid) != 0) {
      // Only a group we are no member of makes the new file lose the old
      // one's group; any other failure is a failure.
      const int cannot = errno == EPERM;
      if (named) SysUnlink(temporary);
      SysClose(fd);
      return cannot ? kPosixCannotReplace : kPosixFailed;
    }
    // Set by hand whatever the mode the file was made with: the umask,
    // which the client may change at any time, takes bits from a new file.
    ok = ok && SysFchmod(fd, oldMode) == 0;
  }
  if (!ok) {
    if (named) SysUnlink(temporary);
    SysClose(fd);
    return kPosixFailed;
  }
  if (!named) {
    // Only a new file is made unnamed: it takes its name in one step, and
    // fails to where another writer made the file first, whose text must
    // not be lost.
    ok = PosixWriteAll(fd, text->parts, text->count) && SysFsync(fd) == 0;
    ok = ok && LinkUnnamed(fd, target);
    const int error = errno;
    SysClose(fd);
    if (ok) return kPosixReplaced;
    return error == EEXIST ? kPosixStartOver : kPosixFailed;
  } else if (!FillAndClose(fd, text)) {
    SysUnlink(temporary);
    return kPosixFailed;
  }
  if (old == NULL) return PlaceNewFile(temporary, target);
  if (SysRename(temporary, target) != 0) {
    SysUnlink(temporary);
    return kPosixFailed;
  }
  return kPosixReplaced;
}

void PosixForgetReplacements(void) {
  __atomic_store_n(&g_suffixSecret, 0, __ATOMIC_RELAXED);
  pthread_mutex_lock(&g_newFileGroup.lock);
  g_newFileGroup.folder[0] = '\0';
  pthread_mutex_unlock(&g_newFileGroup.lock);
}
