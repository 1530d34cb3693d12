// Profile (INI) files on POSIX: reading a section and writing one key.
//
// A write does not change the file in place where it can be helped. The new
// text goes to a fresh temporary file in the same folder, which is flushed to
// disk and then put in place in one step, so a reader sees the old file or
// the new one, never a mixture, and a failure at any point leaves the old
// file as it was. Where that step would lose something the file has (further
// hard links, another owner or group) or the folder takes no new file, the
// text is written in place, as the system's writer on Windows always does.
// A read-only file is refused, as it is there.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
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
#include "platform/common/profile_text.h"
#include "platform/common/temporary_name.h"
#include "platform/common/profile_rules.h"

namespace {

// Files up to this size are read on the stack; the status file and the
// client's configuration file are far smaller.
const size_t kLocalTextBytes = 16 * 1024;

// A temporary file this old is a leftover of a process that died before it
// could put it in place or remove it; a live write takes milliseconds.
const time_t kStaleSeconds = 5 * 60;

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
  // The secret and the draw's number: a different name for every draw, in
  // every thread.
  ProfileTemporarySuffix(
      key + __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9e3779b97f4a7c15ull, out);
}

// The length of `target`'s folder part, its final '/' included.
size_t FolderLength(const char* target) {
  const char* slash = strrchr(target, '/');
  return slash != NULL ? (size_t)(slash - target) + 1 : 0;
}

// The folder `target` lies in ("." for a bare name), into `out`, which has
// room for any path `target` can be.
void FolderOf(const char* target, char* out) {
  size_t length = FolderLength(target);
  if (length == 0) {
    memcpy(out, ".", 2);
  } else {
    memcpy(out, target, length);
    out[length] = '\0';
  }
}

// Forms a fresh temporary name beside `target`:
// ".kolvane1-<pid>-<16 hex digits>.tmp". Returns 0 when it does not fit.
int TemporaryName(const char* target, char* outPath, size_t capacity) {
  char suffix[17];
  RandomSuffix(suffix);
  int written = snprintf(outPath, capacity, "%.*s.kolvane1-%ld-%s.tmp", (int)FolderLength(target),
                         target, (long)getpid(), suffix);
  return written >= 0 && (size_t)written < capacity;
}

// Removes the temporary files that writers killed half-way left in
// `target`'s folder: ours by name and our user's, of a process that no
// longer runs, or old enough that no live write can own them. Once per
// process, before its first write.
void RemoveStaleTemporaries(const char* target) {
  static int done;
  if (__atomic_exchange_n(&done, 1, __ATOMIC_RELAXED) != 0) return;
  char folder[POSIX_PATH_CAPACITY];
  FolderOf(target, folder);
  int folderFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* listing = fdopendir(folderFd);
  if (listing == NULL) {
    close(folderFd);
    return;
  }
  const time_t now = time(NULL);
  const uid_t self = geteuid();
  for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
    uint32_t pid;
    if (!ProfileIsTemporaryName(entry->d_name, &pid)) continue;
    struct stat info;
    if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
    int writerGone = pid != 0 && pid <= (uint32_t)INT_MAX && kill((pid_t)pid, 0) != 0 &&
                     errno == ESRCH;
    if (!writerGone && now - info.st_mtime < kStaleSeconds) continue;
    unlinkat(folderFd, entry->d_name, 0);
  }
  closedir(listing);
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

// The new text, from byte `from` of it on, as parts for writev; returns
// their number. `from` is 0 or the length of the unchanged head.
struct NewText {
  struct iovec parts[PROFILE_MAX_PIECES];
  int count;
  size_t length;  // of the whole new text
  size_t head;    // bytes at its start that the old text has too
};

void PlanNewText(const PosixFileText* text, const char* section, const char* value,
                 const ProfileEdit* edit, NewText* out) {
  ProfilePiece pieces[PROFILE_MAX_PIECES];
  out->count = ProfileEditPieces(text->data, text->length, section, value, edit, pieces);
  out->length = 0;
  out->head = 0;
  for (int i = 0; i < out->count; ++i) {
    out->parts[i].iov_base = const_cast<char*>(pieces[i].data);
    out->parts[i].iov_len = pieces[i].length;
    out->length += pieces[i].length;
  }
  if (out->count > 0 && pieces[0].data == text->data) out->head = pieces[0].length;
}

// Writes the whole new text to `fd`, flushes it and closes it. Returns 1 on
// success; closes `fd` either way.
int FillAndClose(int fd, NewText* text) {
  int ok = WriteVector(fd, text->parts, text->count);
  // On disk before it is put in place, or a crash could leave an empty file
  // under the old name.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

// The file system may hand out an unnamed file (Linux, O_TMPFILE): then a
// crash at any moment leaves nothing behind. Returns its descriptor or -1.
int CreateUnnamed(const char* target, mode_t mode) {
#ifdef O_TMPFILE
  char folder[POSIX_PATH_CAPACITY];
  FolderOf(target, folder);
  int fd;
  do {
    fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
#else
  (void)target;
  (void)mode;
  return -1;
#endif
}

// Gives the unnamed file `fd` the name `path`; fails when the name is taken.
int LinkUnnamed(int fd, const char* path) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

int CreateNamed(const char* target, mode_t mode, char* outPath, size_t capacity) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!TemporaryName(target, outPath, capacity)) return -1;
    int fd = open(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

// Outcome of a replacement attempt.
enum { kReplaced, kFailed, kCannotReplace };

// Writes the new text to a temporary file and puts it in place of `target`.
// kCannotReplace: nothing was changed, and the folder or the old file's
// group stand against a new file; the caller may write in place instead.
int ReplaceWhole(const char* target, const struct stat* old, NewText* text) {
  // A new file gets the usual 0666 less the umask; an old one keeps its
  // permission bits and its group.
  const mode_t mode = old != NULL ? 0600 : 0666;
  char temporary[POSIX_PATH_CAPACITY];
  int named = 0;
  int fd = CreateUnnamed(target, mode);
  if (fd < 0) {
    fd = CreateNamed(target, mode, temporary, sizeof temporary);
    if (fd < 0) return kCannotReplace;
    named = 1;
  }
  int ok = 1;
  if (old != NULL) {
    struct stat fresh;
    if (fstat(fd, &fresh) != 0) {
      ok = 0;
    } else if (fresh.st_gid != old->st_gid && fchown(fd, (uid_t)-1, old->st_gid) != 0) {
      if (named) unlink(temporary);
      close(fd);
      return kCannotReplace;
    }
    ok = ok && fchmod(fd, old->st_mode & 07777) == 0;
  }
  if (!ok) {
    if (named) unlink(temporary);
    close(fd);
    return kFailed;
  }
  if (!named) {
    ok = WriteVector(fd, text->parts, text->count) && fsync(fd) == 0;
    // A new file takes its name in one step; otherwise the unnamed file gets
    // a temporary name for the rename, for the two system calls between.
    if (ok && old == NULL && LinkUnnamed(fd, target)) {
      close(fd);
      return kReplaced;
    }
    for (int attempt = 0; ok && attempt < 8; ++attempt) {
      ok = TemporaryName(target, temporary, sizeof temporary);
      if (ok && LinkUnnamed(fd, temporary)) break;
      ok = ok && errno == EEXIST && attempt < 7;
    }
    ok = close(fd) == 0 && ok;
    if (!ok) return kFailed;
  } else if (!FillAndClose(fd, text)) {
    unlink(temporary);
    return kFailed;
  }
  if (rename(temporary, target) != 0) {
    unlink(temporary);
    return kFailed;
  }
  return kReplaced;
}

// Writes the new text over the old one in the file itself, from the first
// byte that changes, and cuts it to the new length.
int WriteInPlace(const char* target, const struct stat* old, NewText* text) {
  int fd;
  do {
    fd = open(target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  struct stat now;
  // Still the file that was read: not swapped for another meanwhile.
  int ok = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == old->st_dev &&
           now.st_ino == old->st_ino;
  struct iovec* parts = text->parts;
  int count = text->count;
  if (ok && text->head > 0) {
    ++parts;
    --count;
  }
  ok = ok && lseek(fd, (off_t)text->head, SEEK_SET) == (off_t)text->head;
  ok = ok && WriteVector(fd, parts, count);
  ok = ok && ftruncate(fd, (off_t)text->length) == 0;
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

// Read-only as this layer reports it (nobody may write it), or not writable
// for us.
int ReadOnly(const char* target, const struct stat* info) {
  return (info->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(target, W_OK) != 0;
}

// Hands the whole lines of a piece of the file to the section reader.
size_t FeedSectionReader(void* context, const char* text, size_t length, int last) {
  ProfileSectionReader* reader = static_cast<ProfileSectionReader*>(context);
  const size_t whole = last ? length : ProfileWholeLinesLength(text, length);
  // Not even one line yet: the reader must see the file's first bytes
  // together, or it could miss a byte-order mark.
  if (whole == 0 && !last) return 0;
  if (!ProfileSectionReaderFeed(reader, text, whole)) return POSIX_PIECES_STOP;
  return whole;
}

}  // namespace

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (!ProfileArgumentsAcceptable(section, key, value)) return 0;
  char native[POSIX_PATH_CAPACITY];
  if (!PosixNativePath(path, native, sizeof native)) return 0;
  // Write through a symbolic link to the file it names, as the system
  // writer does, rather than replace the link by a file. A link that names
  // nothing is left alone: following it would create a file wherever it
  // points, and replacing it would lose it.
  char resolved[PATH_MAX];
  const char* target = native;
  struct stat link;
  if (lstat(native, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (realpath(native, resolved) == NULL) return 0;
    target = resolved;
  }
  RemoveStaleTemporaries(target);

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
    if (ReadOnly(target, &old)) {
      PosixReleaseFileText(&text);
      return 0;
    }
  } else if (errno != ENOENT) {
    return 0;
  }

  ProfileEdit edit;
  int ok = 1;
  int planned = ProfilePlanEdit(text.data, text.length, section, key, value, &edit);
  if (planned < 0) {
    ok = 0;  // a UTF-16 file, which these rules cannot edit
  } else if (planned > 0) {
    NewText next;
    PlanNewText(&text, section, value, &edit, &next);
    // A rename would give the file a new inode: its other links would keep
    // the old text, and its owner would become us.
    int inPlace = exists && (old.st_nlink > 1 || old.st_uid != geteuid());
    int outcome = inPlace ? kCannotReplace : ReplaceWhole(target, exists ? &old : NULL, &next);
    if (outcome == kCannotReplace) {
      ok = exists && WriteInPlace(target, &old, &next);
    } else {
      ok = outcome == kReplaced;
    }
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
  // A file larger than one piece passes through the kept block in pieces,
  // which costs the same per KB at every size; read whole, a large file
  // costs more per KB the larger it is.
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      (size_t)info.st_size > PosixPieceBytes() &&
      (unsigned long long)info.st_size <= POSIX_PROFILE_MAX_BYTES) {
    ProfileSectionReader reader;
    ProfileSectionReaderBegin(&reader, section, buffer, capacity);
    if (PosixReadFileInPieces(fd, (size_t)info.st_size, FeedSectionReader, &reader)) {
      close(fd);
      return ProfileSectionReaderEnd(&reader);
    }
    // Read whole after all, from the start.
    if (lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      return 0;
    }
  }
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
