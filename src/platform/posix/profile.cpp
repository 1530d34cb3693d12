// Profile (INI) files on POSIX: reading a section and writing one key.
//
// A write never changes the file in place. The new text goes to a fresh
// temporary file in the same folder, which is flushed to disk and renamed
// over the old one, so a reader sees the old file or the new one, never a
// mixture, and a failure at any point leaves the old file as it was.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/text/profile_text.h"
#include "platform/profile_rules.h"

namespace {

// Files up to this size are read on the stack; the status file and the
// client's configuration file are far smaller.
const size_t kLocalTextBytes = 16 * 1024;

int OpenForReading(const char* path) {
  int fd;
  do {
    // Non-blocking, so that a FIFO planted at the path cannot hang the
    // client; PosixReadFileText accepts regular files only.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An unpredictable name, so that no other user can plant a file or link
// where the temporary file is about to go (O_EXCL refuses it in any case):
// a secret drawn once per process from the kernel, mixed with a counter.
void RandomSuffix(char* out) {
  static uint64_t secret;
  static uint64_t counter;
  uint64_t key = __atomic_load_n(&secret, __ATOMIC_RELAXED);
  if (key == 0) {
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != (ssize_t)sizeof key) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      key = ((uint64_t)now.tv_nsec << 32) ^ (uint64_t)now.tv_sec ^ ((uint64_t)getpid() << 16);
    }
    key |= 1;
    uint64_t none = 0;
    if (!__atomic_compare_exchange_n(&secret, &none, key, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED)) {
      key = none;
    }
  }
  // splitmix64 of the secret and the draw's number: a different name for
  // every draw, in every thread.
  uint64_t mixed = key + __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9e3779b97f4a7c15ull;
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
  mixed ^= mixed >> 31;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) out[i] = kHex[(mixed >> (4 * i)) & 15];
  out[16] = '\0';
}

// Creates the temporary file beside `target`. Returns its descriptor and its
// path in `outPath`, or -1.
int CreateTemporary(const char* target, mode_t mode, char* outPath, size_t capacity) {
  const char* slash = strrchr(target, '/');
  size_t folderLength = slash != NULL ? (size_t)(slash - target) + 1 : 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char suffix[17];
    RandomSuffix(suffix);
    int written = snprintf(outPath, capacity, "%.*s.kolvane1-%s.tmp", (int)folderLength, target,
                           suffix);
    if (written < 0 || (size_t)written >= capacity) return -1;
    int fd = open(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

int WriteVector(int fd, struct iovec* parts, int count) {
  while (count > 0) {
    ssize_t put = writev(fd, parts, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    size_t left = (size_t)put;
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 1;
}

// Writes the edited text to a new file and renames it over `target`.
int ReplaceFile(const char* target, const struct stat* old, const PosixFileText* text,
                const char* section, const char* value, const ProfileEdit* edit) {
  char temporary[POSIX_PATH_CAPACITY];
  // A new file gets the usual 0666 less the umask; an old one keeps its
  // permission bits.
  int fd = CreateTemporary(target, old != NULL ? 0600 : 0666, temporary, sizeof temporary);
  if (fd < 0) return 0;
  int ok = old == NULL || fchmod(fd, old->st_mode & 07777) == 0;

  ProfilePiece pieces[PROFILE_MAX_PIECES];
  int count = ProfileEditPieces(text->data, text->length, section, value, edit, pieces);
  struct iovec parts[PROFILE_MAX_PIECES];
  for (int i = 0; i < count; ++i) {
    parts[i].iov_base = const_cast<char*>(pieces[i].data);
    parts[i].iov_len = pieces[i].length;
  }
  ok = ok && WriteVector(fd, parts, count);
  // On disk before the rename, or a crash could leave an empty file under
  // the old name.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary, target) == 0;
  if (!ok) unlink(temporary);
  return ok;
}

}  // namespace

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (!ProfileArgumentsAcceptable(section, key, value)) return 0;
  char native[POSIX_PATH_CAPACITY];
  if (!PosixNativePath(path, native, sizeof native)) return 0;
  // Write through a symbolic link to the file it names, as the system
  // writer does, rather than replace the link by a file.
  char resolved[PATH_MAX];
  const char* target = native;
  struct stat link;
  if (lstat(native, &link) == 0 && S_ISLNK(link.st_mode) && realpath(native, resolved) != NULL) {
    target = resolved;
  }

  char local[kLocalTextBytes];
  PosixFileText text = {local, 0, 0, 0};
  struct stat old;
  int exists = 0;
  int fd = OpenForReading(target);
  if (fd >= 0) {
    int read = PosixReadFileText(fd, local, sizeof local, &text, &old);
    exists = 1;
    close(fd);
    if (!read) return 0;
  } else if (errno != ENOENT) {
    return 0;
  }

  ProfileEdit edit;
  int ok = 1;
  if (ProfilePlanEdit(text.data, text.length, section, key, value, &edit)) {
    ok = ReplaceFile(target, exists ? &old : NULL, &text, section, value, &edit);
  }
  PosixReleaseFileText(&text);
  return ok;
}

uint32_t PlatformReadProfileSection(const char* section, char* buffer, uint32_t capacity,
                                    const char* path) {
  if (buffer == NULL || capacity == 0) return 0;
  buffer[0] = '\0';
  if (capacity > 1) buffer[1] = '\0';
  char native[POSIX_PATH_CAPACITY];
  if (section == NULL || !PosixNativePath(path, native, sizeof native)) return 0;
  int fd = OpenForReading(native);
  if (fd < 0) return 0;
  char local[kLocalTextBytes];
  PosixFileText text;
  int read = PosixReadFileText(fd, local, sizeof local, &text, NULL);
  close(fd);
  if (!read) return 0;
  uint32_t result = ProfileReadSectionText(text.data, text.length, section, buffer, capacity);
  PosixReleaseFileText(&text);
  return result;
}

}  // extern "C"
