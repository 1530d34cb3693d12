// Profile (INI) files on POSIX: reading a section and writing one key.
//
// A write does not change the file in place where it can be helped. The new
// text goes to a fresh temporary file in the same folder, which is flushed to
// disk and then put in place in one step, so a reader sees the old file or
// the new one, never a mixture, and a failure at any point leaves the old
// file as it was. Where that step would lose something the file has (further
// hard links, another owner or group) or the folder takes no new file, the
// text is written in place, so that a kill still leaves the old text or the
// new (WriteInPlace). A read-only file is refused, as it is on Windows. The
// read, the change and the write hold a lock on the file against writers in
// other processes.
#include <dirent.h>
#include <pthread.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"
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
    fd = SysOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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
      key = ((uint64_t)now.tv_nsec << 32) ^ (uint64_t)now.tv_sec ^ ((uint64_t)PosixProcessId() << 16);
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
                         target, (long)PosixProcessId(), suffix);
  return written >= 0 && (size_t)written < capacity;
}

// Removes the temporary files that writers killed half-way left in
// `target`'s folder: ours by name and our user's, of a process that no
// longer runs, or old enough that no live write can own them. Once per
// process, before its first write.
int g_sweepDone;

void RemoveStaleTemporaries(const char* target) {
  if (__atomic_exchange_n(&g_sweepDone, 1, __ATOMIC_RELAXED) != 0) return;
  char folder[POSIX_PATH_CAPACITY];
  FolderOf(target, folder);
  int folderFd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folderFd < 0) return;
  DIR* listing = SysFdopendir(folderFd);
  if (listing == NULL) {
    SysClose(folderFd);
    return;
  }
  const time_t now = time(NULL);
  const uid_t self = PosixEffectiveUser();
  for (struct dirent* entry; (entry = SysReaddir(listing)) != NULL;) {
    uint32_t pid;
    if (!ProfileIsTemporaryName(entry->d_name, &pid)) continue;
    struct stat info;
    if (SysFstatAt(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
    int writerGone = pid != 0 && pid <= (uint32_t)INT_MAX && SysKill((pid_t)pid, 0) != 0 &&
                     errno == ESRCH;
    if (!writerGone && now - info.st_mtime < kStaleSeconds) continue;
    SysUnlinkAt(folderFd, entry->d_name, 0);
  }
  SysClosedir(listing);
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
  FolderOf(target, folder);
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
    int fd = SysOpen(outPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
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
  const size_t length = FolderLength(target);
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

// Outcome of a replacement attempt, and of a key write.
enum { kReplaced, kFailed, kCannotReplace, kStartOver };

// A folder that refuses us a new file: the one case where the text may still
// go in place. A full disk, an I/O error or any other failure to make the
// file means the new text cannot be stored safely, and the write fails.
int FolderRefusesNewFile(int error) { return error == EACCES || error == EPERM; }

// Gives the named temporary the name of a file that did not exist when the
// write began, unless another writer has made that file meanwhile: its
// text must not be lost (kStartOver). A file system that cannot refuse to
// replace takes a link, which cannot replace either, and loses the
// temporary name after.
int PlaceNewFile(const char* temporary, const char* target) {
  if (SysRenameAt2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return kReplaced;
  int outcome = errno == EEXIST ? kStartOver : kFailed;
  if (errno == EINVAL || errno == ENOSYS) {
    if (SysLinkAt(AT_FDCWD, temporary, AT_FDCWD, target, 0) == 0) {
      outcome = kReplaced;
    } else if (errno == EEXIST) {
      outcome = kStartOver;
    }
  }
  SysUnlink(temporary);
  return outcome;
}

// Writes the new text to a temporary file and puts it in place of `target`.
// kCannotReplace: nothing was changed, and the folder or the old file's
// group stand against a new file; the caller may write in place instead.
int ReplaceWhole(const char* target, const struct stat* old, NewText* text) {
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
    if (fd < 0) return FolderRefusesNewFile(errno) ? kCannotReplace : kFailed;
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
      return cannot ? kCannotReplace : kFailed;
    }
    // Set by hand whatever the mode the file was made with: the umask,
    // which the client may change at any time, takes bits from a new file.
    ok = ok && SysFchmod(fd, oldMode) == 0;
  }
  if (!ok) {
    if (named) SysUnlink(temporary);
    SysClose(fd);
    return kFailed;
  }
  if (!named) {
    // Only a new file is made unnamed: it takes its name in one step, and
    // fails to where another writer made the file first, whose text must
    // not be lost.
    ok = PosixWriteAll(fd, text->parts, text->count) && SysFsync(fd) == 0;
    ok = ok && LinkUnnamed(fd, target);
    const int error = errno;
    SysClose(fd);
    if (ok) return kReplaced;
    return error == EEXIST ? kStartOver : kFailed;
  } else if (!FillAndClose(fd, text)) {
    SysUnlink(temporary);
    return kFailed;
  }
  if (old == NULL) return PlaceNewFile(temporary, target);
  if (SysRename(temporary, target) != 0) {
    SysUnlink(temporary);
    return kFailed;
  }
  return kReplaced;
}

// Line ends that pad an in-place text up to the old length: a reader takes
// them for blank lines, which it skips.
const char kPadding[4096] = {
#define KV_PAD16 '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'
#define KV_PAD256 KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, \
    KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256,
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256
#undef KV_PAD256
#undef KV_PAD16
};

// Writes `count` parts at `offset` and on, as few calls as the system takes.
int WriteVectorAt(int fd, struct iovec* parts, int count, off_t offset) {
  while (count > 0) {
    ssize_t put = SysPwritev(fd, parts, count < IOV_MAX ? count : IOV_MAX, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    offset += (off_t)put;
    PosixSkipWritten(&parts, &count, (size_t)put);
  }
  return 1;
}

// Writes the new text over the old one in the file itself, so that a kill at
// any moment leaves the old text or the new one: the whole new text, padded
// with line ends up to the old length when it is shorter, goes in one write
// from the first byte (the kernel takes a kill only between pages, so a file
// of one page is written whole or not at all), is flushed, and only then is
// the file cut to the new length. A write or flush that fails puts the old
// text back, for a failed write must leave the file as it was. A cut that
// fails leaves the new text and its padding, which reads as the new text:
// the write is done. `fd` is the file the old text was read from, open for
// writing too.
int WriteInPlace(int fd, const PosixFileText* oldText, NewText* text) {
  size_t pad = oldText->length > text->length ? oldText->length - text->length : 0;
  const int padParts = (int)((pad + sizeof kPadding - 1) / sizeof kPadding);
  struct iovec local[PROFILE_MAX_PIECES + 16];
  const int total = text->count + padParts;
  struct iovec* parts = local;
  size_t mapped = 0;
  if (total > (int)(sizeof local / sizeof local[0])) {
    // Only when the text shrinks by more than 64 KB.
    mapped = (size_t)total * sizeof(struct iovec);
    void* block =
        SysMmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return 0;
    parts = static_cast<struct iovec*>(block);
  }
  memcpy(parts, text->parts, (size_t)text->count * sizeof(struct iovec));
  for (int i = 0; i < padParts; ++i) {
    size_t piece = pad < sizeof kPadding ? pad : sizeof kPadding;
    parts[text->count + i].iov_base = const_cast<char*>(kPadding);
    parts[text->count + i].iov_len = piece;
    pad -= piece;
  }
  int ok = WriteVectorAt(fd, parts, total, 0) && SysFsync(fd) == 0;
  if (mapped != 0) SysMunmap(parts, mapped);
  if (!ok) {
    struct iovec back = {oldText->data, oldText->length};
    if (WriteVectorAt(fd, &back, 1, 0)) {
      SysFtruncate(fd, (off_t)oldText->length);
      SysFsync(fd);
    }
    return 0;
  }
  if (text->length < oldText->length) SysFtruncate(fd, (off_t)text->length);
  return 1;
}

// How long a write waits for other writers, in all: a writer holds the
// lock for milliseconds; one that holds it longer is hung, or is not a
// writer of ours, and must not stall the survey. The wait also covers the
// rounds a write starts over, each of which means another writer's write
// went through first.
const long kWaitNanoseconds = 2000000000L;

long long MonotonicNanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Locks the whole file `fd` against the other writers of this layer, in
// every process, on this machine and (where the file system passes locks
// on) on others. The lock belongs to the open file description, so that
// threads of one process exclude each other too, and ends with its close.
// Returns 1 when locked, 0 when the file system offers no locks (the write
// then goes on without one, as it did before there was a lock), -1 when the
// lock cannot be had by `deadline`. The pauses start short: a writer that
// sleeps long while another writes key after key would never get its turn.
int LockForWriting(int fd, long long deadline) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  long pause = 20000;
  for (;;) {
    if (SysFcntl(fd, F_OFD_SETLK, &lock) == 0) return 1;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    if ((errno != EAGAIN && errno != EACCES) || MonotonicNanoseconds() >= deadline) return -1;
    struct timespec span = {0, pause};
    SysNanosleep(&span, NULL);
    if (pause < 1000000) pause *= 2;
  }
}

// Read-only as this layer reports it: nobody may write it. Whether we may
// is the open for writing's answer.
int ReadOnly(const struct stat* info) { return (info->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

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

// Opens the status file for reading and writing, without following a link
// at its own name. Non-blocking, so that a FIFO planted at the path cannot
// hang the client; PosixReadFileText accepts regular files only.
int OpenForWriting(const char* path) {
  int fd;
  do {
    fd = SysOpen(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int SameFile(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// One attempt at a key write into the file `native` names: kReplaced when
// the file holds the new text (or needed no change), kFailed, or kStartOver
// when another writer changed which file the path names meanwhile.
int WriteKey(const char* section, const char* key, const char* value, const char* native,
             long long deadline) {
  char resolved[PATH_MAX];
  const char* target = native;
  int fd = OpenForWriting(native);
  if (fd < 0 && errno == ELOOP) {
    // Written through to the file the link names, as the system writer
    // does, rather than replace the link by a file; but only a link that
    // is ours or its target's owner's (PosixMayFollowLink). A link that
    // names nothing is left alone: following it would create a file
    // wherever it points, and replacing it would lose it.
    struct stat named;
    int nothing = 0;
    if (!PosixMayFollowLink(native, &named, &nothing) || nothing ||
        SysRealpath(native, resolved) == NULL) {
      return kFailed;
    }
    target = resolved;
    fd = OpenForWriting(target);
  }
  // A file we may not write (EACCES) is refused, as a read-only file is.
  if (fd < 0 && errno != ENOENT) return kFailed;
  const int exists = fd >= 0;
  RemoveStaleTemporaries(target);

  char local[kLocalTextBytes];
  PosixFileText text = {local, 0, 0, 0};
  struct stat old;
  if (exists) {
    const int locked = LockForWriting(fd, deadline);
    int outcome = locked < 0 ? kFailed : kReplaced;
    if (outcome == kReplaced && !PosixReadFileText(fd, local, sizeof local, &text, &old)) {
      outcome = kFailed;
    }
    // The lock is on the file that was opened; the path may name another
    // by now, put in place by the writer this one waited for. A writer puts
    // a new file in place by a rename over the old one, which leaves the old
    // one without a name: its link count tells, and no look-up is needed.
    // A file with further links is written in place, into the file itself,
    // and there the path must still name it.
    struct stat named;
    if (outcome == kReplaced &&
        (old.st_nlink == 0 ||
         (old.st_nlink > 1 && (SysStat(target, &named) != 0 || !SameFile(&named, &old))))) {
      outcome = kStartOver;
    }
    if (outcome == kReplaced && ReadOnly(&old)) outcome = kFailed;
    if (outcome != kReplaced) {
      PosixReleaseFileText(&text);
      SysClose(fd);
      return outcome;
    }
  }

  ProfileEdit edit;
  int outcome = kReplaced;
  int planned = ProfilePlanEdit(text.data, text.length, section, key, value, &edit);
  if (planned < 0) {
    outcome = kFailed;  // a UTF-16 file, which these rules cannot edit
  } else if (planned > 0) {
    NewText next;
    PlanNewText(&text, section, value, &edit, &next);
    // A rename would give the file a new inode: its other links would keep
    // the old text, and its owner would become us.
    int inPlace = exists && (old.st_nlink > 1 || old.st_uid != PosixEffectiveUser());
    outcome = inPlace ? kCannotReplace : ReplaceWhole(target, exists ? &old : NULL, &next);
    if (outcome == kCannotReplace) {
      outcome = exists && WriteInPlace(fd, &text, &next) ? kReplaced : kFailed;
    }
  }
  PosixReleaseFileText(&text);
  // Closing the file ends the lock, once the new text is in place.
  if (exists) SysClose(fd);
  return outcome;
}

}  // namespace

void PosixForgetOnceOnly(void) {
  __atomic_store_n(&g_sweepDone, 0, __ATOMIC_RELAXED);
  pthread_mutex_lock(&g_newFileGroup.lock);
  g_newFileGroup.folder[0] = '\0';
  pthread_mutex_unlock(&g_newFileGroup.lock);
  __atomic_store_n(&g_suffixSecret, 0, __ATOMIC_RELAXED);
  PosixReleaseScratch();
  PosixReleaseLog();
}

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (!ProfileArgumentsAcceptable(section, key, value)) return 0;
  char native[POSIX_PATH_CAPACITY];
  if (!PosixNativePath(path, native, sizeof native)) return 0;
  // Another writer may put a new file in place while this one waits for the
  // old file's lock, or create the file first: then the write starts over
  // on the file the path names now, until the wait is used up.
  const long long deadline = MonotonicNanoseconds() + kWaitNanoseconds;
  do {
    int outcome = WriteKey(section, key, value, native, deadline);
    if (outcome != kStartOver) return outcome == kReplaced;
  } while (MonotonicNanoseconds() < deadline);
  return 0;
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
  if (SysFstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      (size_t)info.st_size > PosixPieceBytes() &&
      (unsigned long long)info.st_size <= POSIX_PROFILE_MAX_BYTES) {
    ProfileSectionReader reader;
    ProfileSectionReaderBegin(&reader, section, buffer, capacity);
    if (PosixReadFileInPieces(fd, (size_t)info.st_size, FeedSectionReader, &reader)) {
      SysClose(fd);
      return ProfileSectionReaderEnd(&reader);
    }
    // Read whole after all, from the start.
    if (SysLseek(fd, 0, SEEK_SET) != 0) {
      SysClose(fd);
      return 0;
    }
  }
  char local[kLocalTextBytes];
  PosixFileText text;
  int read = PosixReadFileText(fd, local, sizeof local, &text, NULL);
  SysClose(fd);
  if (!read) return 0;
  uint32_t result = ProfileReadSectionText(text.data, text.length, section, buffer, capacity);
  PosixReleaseFileText(&text);
  return result;
}

}  // extern "C"
