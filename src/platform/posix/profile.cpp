// Profile (INI) files on POSIX: reading a section and writing one key.
//
// A write does not change the file in place where it can be helped. The new
// text goes to a fresh temporary file in the same folder, which is flushed to
// disk and then put in place in one step (replace.cpp), so a reader sees the old file or
// the new one, never a mixture, and a failure at any point leaves the old
// file as it was. Where that step would lose something the file has (further
// hard links, another owner or group) or the folder takes no new file, the
// text is written in place, so that a kill still leaves the old text or the
// new (in_place.cpp). A read-only file is refused, as it is on Windows. The
// read, the change and the write hold a lock against writers in other
// processes, on a lock file beside the status file (OpenWriterLock), kept
// open from one write to the next (TakeWriterLock).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/journal.h"
#include "platform/common/lock_budget.h"
#include "platform/common/profile_rules.h"
#include "platform/common/profile_text.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

// Files up to this size are read on the stack; the status file and the
// client's configuration file are far smaller.
const size_t kLocalTextBytes = 16 * 1024;

int OpenForReading(const char* path) {
  int fd;
  do {
    // Non-blocking, so that a FIFO planted at the path cannot hang the
    // client; PosixReadFileText accepts regular files only.
    fd = SysOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void PlanNewText(const PosixFileText* text, const char* section, const char* value,
                 const ProfileEdit* edit, PosixNewText* out) {
  ProfilePiece pieces[PROFILE_MAX_PIECES];
  out->count = ProfileEditPieces(text->data, text->length, section, value, edit, pieces);
  out->length = 0;
  for (int i = 0; i < out->count; ++i) {
    out->parts[i].iov_base = const_cast<char*>(pieces[i].data);
    out->parts[i].iov_len = pieces[i].length;
    out->length += pieces[i].length;
  }
}

// How long one write waits for other writers, at most: a writer holds the
// lock for milliseconds; one that holds it longer is hung, or is not a
// writer of ours, and must not stall the survey. The wait also covers the
// rounds a write starts over, each of which means another writer's write
// went through first. The survey's budget (lock_budget.h) may leave less.
const long kWaitNanoseconds = 2000000000L;

long long MonotonicNanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Locks the whole file `fd` against the other writers of this layer, in
// every process, on this machine and (where the file system passes locks
// on) on others. The lock belongs to the open file description and ends
// with its close or an unlock; threads that share one description (the
// kept lock file's) take turns before they lock it (TakeWriterLock).
// Returns 1 when locked, 0 when the file system offers no locks (the write
// then goes on without one: such a share cannot exclude writers at all, as
// administration.md says), -1 when the lock cannot be had by `deadline`,
// which fails the write. The time waited is charged to the survey's budget.
// The pauses start short: a writer that sleeps long while another writes
// key after key would never get its turn.
int LockForWriting(int fd, long long deadline) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  long pause = 20000;
  long long started = 0;
  int outcome;
  for (;;) {
    if (SysFcntl(fd, F_OFD_SETLK, &lock) == 0) {
      outcome = 1;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    const long long now = MonotonicNanoseconds();
    if (started == 0) started = now;
    if ((errno != EAGAIN && errno != EACCES) || now >= deadline) {
      outcome = -1;
      break;
    }
    struct timespec span = {0, pause};
    SysNanosleep(&span, NULL);
    if (pause < 1000000) pause *= 2;
  }
  if (started != 0) {
    PlatformLockBudgetCharge((uint32_t)((MonotonicNanoseconds() - started) / 1000000), outcome < 0);
  }
  return outcome;
}

// The writers' lock file, "<target>.lock" beside the file. The lock is on
// it rather than on the status file: any user who may read the status file
// may hold a read lock on it, and so make every write wait and fail. The
// lock file is made with access for its owner alone, whatever the umask, so
// that no other user can open it to hold its lock; a lock file of another
// user that we may not open fails the write. It is never removed: a writer
// that removed it could leave the next two writers locking two different
// files. Returns its descriptor, kNoLockFile when the folder takes no new
// file (the status file itself is then locked, as before there was a lock
// file), or -1 when the write must fail.
const int kNoLockFile = -2;

int OpenWriterLock(const char* target) {
  static const char kSuffix[] = ".lock";
  char path[POSIX_PATH_CAPACITY];
  const size_t length = strlen(target);
  if (length + sizeof kSuffix > sizeof path) return -1;
  memcpy(path, target, length);
  memcpy(path + length, kSuffix, sizeof kSuffix);
  // Not blocking, not through a link, and read-write: a FIFO or a link
  // planted at the name cannot hang the write or send it elsewhere.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = SysOpen(path, flags | O_CREAT, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno != EACCES && errno != EROFS && errno != EPERM) return -1;
  // Refused: either the folder takes no new file, or the lock file is
  // there and is not ours to open.
  do {
    fd = SysOpen(path, flags, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  return errno == ENOENT ? kNoLockFile : -1;
}

// The writers' lock file is opened by a process's first write and kept open
// for its later writes to the same file, so that a write locks and unlocks
// it instead of opening and closing it: on tmpfs that is about 1.5 us of
// the 3 us the exclusion costs a write. The lock belongs to the kept file's
// one open file description, which every thread of the process shares, so
// it cannot keep two threads apart: they take turns by `turn` first. What
// a kept descriptor must not do, and how it is kept from it:
//  - guard a file that no longer has the name: the lock file removed, or
//    replaced by a rename, leaves the kept one without a link, and writers
//    that open the name lock another file. Its link count is asked once it
//    is locked, and a file without one is closed and the name opened again.
//    (A lock file moved to another name in the folder is not noticed;
//    nothing of ours moves it.)
//  - outlive its folder: a write to another status file (the data folder
//    changed) closes it first, and so do the unload hook and the fault
//    hook's reset;
//  - go to another program: it is opened close-on-exec;
//  - be shared with a forked child: the child's copy would let parent and
//    child lock at once, and, were the parent killed mid-write, would keep
//    its lock held for as long as the child lives. A child closes its copy
//    at once (ForgetWriterLockInChild) and opens its own on its first write.
// The unlock is explicit; when it fails, the file is closed, which ends the
// lock all the same.
struct KeptWriterLock {
  pthread_mutex_t turn;
  int fd;                            // -1: none open
  int locked;                        // the file system took the lock (it may offer none)
  char target[POSIX_PATH_CAPACITY];  // the status file it guards
};
KeptWriterLock g_writerLock = {PTHREAD_MUTEX_INITIALIZER, -1, 0, ""};

// Closes the kept lock file; with the turn held, or in a child.
void DropWriterLock(void) {
  if (g_writerLock.fd >= 0) SysClose(g_writerLock.fd);
  g_writerLock.fd = -1;
  g_writerLock.locked = 0;
  g_writerLock.target[0] = '\0';
}

// In a forked child, which has one thread: the turn may have been held by
// a thread that did not come along.
void ForgetWriterLockInChild(void) {
  pthread_mutex_init(&g_writerLock.turn, NULL);
  DropWriterLock();
}

// This process's turn among its own writers, waited for by `deadline` at
// most and charged to the survey's budget, as a wait for another process's
// writer is. Polled, so that the wait keeps to the monotonic clock.
int TakeTurn(long long deadline) {
  if (pthread_mutex_trylock(&g_writerLock.turn) == 0) return 1;
  const long long started = MonotonicNanoseconds();
  long pause = 20000;
  int taken = 0;
  for (;;) {
    struct timespec span = {0, pause};
    SysNanosleep(&span, NULL);
    if (pthread_mutex_trylock(&g_writerLock.turn) == 0) {
      taken = 1;
      break;
    }
    if (MonotonicNanoseconds() >= deadline) break;
    if (pause < 1000000) pause *= 2;
  }
  PlatformLockBudgetCharge((uint32_t)((MonotonicNanoseconds() - started) / 1000000), !taken);
  return taken;
}

// Takes the writers' lock of `target`: returns the lock file's descriptor,
// kNoLockFile when the folder takes no new file (the caller locks the
// status file itself), or -1 when the write must fail. On any outcome but
// -1 the caller writes and then calls GiveWriterLock.
int TakeWriterLock(const char* target, long long deadline) {
  if (!TakeTurn(deadline)) return -1;
  KeptWriterLock& kept = g_writerLock;
  if (kept.fd >= 0 && strcmp(kept.target, target) != 0) DropWriterLock();
  for (;;) {
    if (kept.fd < 0) {
      const int fd = OpenWriterLock(target);
      if (fd == kNoLockFile) return kNoLockFile;
      if (fd < 0) break;
      static pthread_once_t once = PTHREAD_ONCE_INIT;
      pthread_once(&once, [] { pthread_atfork(NULL, NULL, ForgetWriterLockInChild); });
      kept.fd = fd;
      // OpenWriterLock formed the longer name "<target>.lock": it fits.
      memcpy(kept.target, target, strlen(target) + 1);
    }
    const int locked = LockForWriting(kept.fd, deadline);
    if (locked < 0) break;
    kept.locked = locked;
    struct stat info;
    if (SysFstat(kept.fd, &info) != 0) break;
    if (info.st_nlink > 0) return kept.fd;
    // Removed or replaced since it was opened: opened again by its name,
    // until the wait is used up.
    DropWriterLock();
    if (MonotonicNanoseconds() >= deadline) break;
  }
  DropWriterLock();
  pthread_mutex_unlock(&kept.turn);
  return -1;
}

void GiveWriterLock(int guard) {
  if (guard >= 0 && g_writerLock.locked) {
    struct flock unlock;
    memset(&unlock, 0, sizeof unlock);
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    if (SysFcntl(guard, F_OFD_SETLK, &unlock) != 0) DropWriterLock();
  }
  pthread_mutex_unlock(&g_writerLock.turn);
}

// Read-only as this layer reports it: nobody may write it. Whether we may
// is the open for writing's answer.
int ReadOnly(const struct stat* info) {
  return (info->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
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

// Whether the open file has an access list beyond its mode bits. A file
// system without access lists has none; where the question itself fails,
// the file is taken to have one, and is written in place, which keeps
// whatever it has.
int HasAccessList(int fd) {
  if (SysFgetxattr(fd, "system.posix_acl_access", NULL, 0) >= 0) return 1;
  return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
}

int SameFile(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// One attempt at a key write into the file `native` names: kPosixReplaced when
// the file holds the new text (or needed no change), kPosixFailed, or kPosixStartOver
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
      return kPosixFailed;
    }
    target = resolved;
    fd = OpenForWriting(target);
  }
  // A file we may not write (EACCES) is refused, as a read-only file is.
  if (fd < 0 && errno != ENOENT) return kPosixFailed;
  // Removing a key from no file changes nothing, and needs no lock.
  if (fd < 0 && value == NULL) return kPosixReplaced;
  // The lock comes before the read, so that the text edited is the text
  // the last writer left; a write that cannot have it changes nothing.
  const int guard = TakeWriterLock(target, deadline);
  if (guard == -1) {
    if (fd >= 0) SysClose(fd);
    return kPosixFailed;
  }
  // A file that was missing may have been made by the writer this one
  // waited for: its text is then edited, not replaced by a new file.
  if (fd < 0 && guard >= 0) {
    fd = OpenForWriting(target);
    if (fd < 0 && errno != ENOENT) {
      GiveWriterLock(guard);
      return kPosixFailed;
    }
  }
  const int exists = fd >= 0;
  PosixRemoveStaleTemporaries(target);

  char local[kLocalTextBytes];
  PosixFileText text = {local, 0, 0, 0};
  struct stat old;
  if (exists) {
    const int locked = guard >= 0 ? 1 : LockForWriting(fd, deadline);
    int outcome = locked < 0 ? kPosixFailed : kPosixReplaced;
    if (outcome == kPosixReplaced && !PosixReadFileText(fd, local, sizeof local, &text, &old)) {
      outcome = kPosixFailed;
    }
    // What a writer killed in the middle of an in-place write left is put
    // right before the text is used; then the text is read again.
    int settled = 0;
    if (outcome == kPosixReplaced && PosixMayHaveJournal(&old)) {
      settled = PosixSettleJournal(fd, target);
      if (settled < 0) outcome = kPosixFailed;
    }
    if (settled > 0) {
      PosixReleaseFileText(&text);
      if (SysLseek(fd, 0, SEEK_SET) != 0 ||
          !PosixReadFileText(fd, local, sizeof local, &text, &old)) {
        outcome = kPosixFailed;
      }
    }
    // The lock is on the file that was opened; the path may name another
    // by now, put in place by the writer this one waited for. A writer puts
    // a new file in place by a rename over the old one, which leaves the old
    // one without a name: its link count tells, and no look-up is needed.
    // A file with further links is written in place, into the file itself,
    // and there the path must still name it.
    struct stat named;
    if (outcome == kPosixReplaced &&
        (old.st_nlink == 0 ||
         (old.st_nlink > 1 && (SysStat(target, &named) != 0 || !SameFile(&named, &old))))) {
      outcome = kPosixStartOver;
    }
    if (outcome == kPosixReplaced && ReadOnly(&old)) outcome = kPosixFailed;
    if (outcome != kPosixReplaced) {
      PosixReleaseFileText(&text);
      SysClose(fd);
      GiveWriterLock(guard);
      return outcome;
    }
  }

  ProfileEdit edit;
  int outcome = kPosixReplaced;
  // Padding that a killed in-place write left (common/journal.h) is no part
  // of the text: the edit is planned without it, so that no new text
  // carries it on, and a text that already says so but for the padding is
  // written without it.
  PosixFileText body = text;
  body.length = ProfilePadStart(text.data, text.length);
  int planned = ProfilePlanEdit(body.data, body.length, section, key, value, &edit);
  const int padded = planned == 0 && body.length < text.length;
  if (planned < 0) {
    outcome = kPosixFailed;  // a UTF-16 file, which these rules cannot edit
  } else if (planned > 0 || padded) {
    PosixNewText next;
    if (padded) {
      next.count = body.length > 0 ? 1 : 0;
      next.parts[0].iov_base = body.data;
      next.parts[0].iov_len = body.length;
      next.length = body.length;
    } else {
      PlanNewText(&body, section, value, &edit, &next);
    }
    // A rename would give the file a new inode: its other links would keep
    // the old text, its owner would become us, and an access list of its
    // own would be lost (with its mask copied into the group's bits, the
    // group could then read the file).
    int inPlace =
        exists && (old.st_nlink > 1 || old.st_uid != PosixEffectiveUser() || HasAccessList(fd));
    outcome =
        inPlace ? kPosixCannotReplace : PosixReplaceWhole(target, exists ? &old : NULL, &next);
    if (outcome == kPosixCannotReplace) {
      outcome = exists && PosixWriteInPlace(fd, target, &old, &text, &next) ? kPosixReplaced
                                                                            : kPosixFailed;
    }
  }
  PosixReleaseFileText(&text);
  // Closing the file ends the lock, once the new text is in place.
  if (exists) SysClose(fd);
  GiveWriterLock(guard);
  return outcome;
}

}  // namespace

void PosixReleaseWriterLock(void) {
  pthread_mutex_lock(&g_writerLock.turn);
  DropWriterLock();
  pthread_mutex_unlock(&g_writerLock.turn);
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
  const long long left = (long long)PlatformLockBudgetLeft() * 1000000LL;
  const long long deadline =
      MonotonicNanoseconds() + (left < kWaitNanoseconds ? left : kWaitNanoseconds);
  do {
    int outcome = WriteKey(section, key, value, native, deadline);
    if (outcome != kPosixStartOver) return outcome == kPosixReplaced;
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
