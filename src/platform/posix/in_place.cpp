// The in-place write of a profile file on POSIX, for a file that a
// replacement would take something from, and the settling of the journal
// (common/journal.h) that a writer killed half-way leaves beside it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/common/journal.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

// What pads an in-place text up to the old length (common/journal.h): a
// reader passes over it as blanks, and the next writer tells it from the
// file's own bytes.
const char kPadding[4096] = {
#define KV_PAD16                                                                                \
  PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR,     \
      PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, \
      PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, PROFILE_PAD_CHAR, \
      PROFILE_PAD_CHAR
#define KV_PAD256                                                                           \
  KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, \
      KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16, KV_PAD16
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256,
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256,
    KV_PAD256, KV_PAD256, KV_PAD256, KV_PAD256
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

// The journal's path: the file's own with the journal's suffix. 0 when it
// does not fit.
int JournalPath(const char* target, char* out, size_t capacity) {
  const size_t length = strlen(target);
  if (length + sizeof PROFILE_JOURNAL_SUFFIX > capacity) return 0;
  memcpy(out, target, length);
  memcpy(out + length, PROFILE_JOURNAL_SUFFIX, sizeof PROFILE_JOURNAL_SUFFIX);
  return 1;
}

void FileIdentity(const struct stat* info, uint64_t out[2]) {
  out[0] = (uint64_t)info->st_dev;
  out[1] = (uint64_t)info->st_ino;
}

// Writes and flushes the journal of an in-place write of `text` over
// `oldText` from `offset` on. Returns kJournalMade once it is on disk;
// kJournalRefused when the folder takes no new file (the one case a write
// may go on without one); kJournalFailed, with no journal left, when it
// cannot be made otherwise: a journal already there is one the settling
// left alone (another user's, or a link), and this write must not take its
// place.
enum { kJournalMade, kJournalRefused, kJournalFailed };
int WriteJournal(const char* journalPath, const struct stat* old, const PosixFileText* oldText,
                 const PosixNewText* text, size_t offset) {
  ProfileJournal journal;
  FileIdentity(old, journal.fileId);
  journal.oldLength = oldText->length;
  journal.offset = offset;
  journal.newLength = text->length;
  journal.prefixCheck = ProfileCheckOf(oldText->data, offset);
  char head[PROFILE_JOURNAL_HEAD_BYTES];
  ProfileCheck check;
  ProfileJournalHead(&journal, head, &check);
  struct iovec parts[2 + PROFILE_MAX_PIECES];
  parts[0].iov_base = head;
  parts[0].iov_len = sizeof head;
  parts[1].iov_base = oldText->data + offset;
  parts[1].iov_len = oldText->length - offset;
  ProfileCheckAdd(&check, oldText->data + offset, oldText->length - offset);
  struct iovec* fresh = parts + 2;
  int freshCount = text->count;
  memcpy(fresh, text->parts, (size_t)text->count * sizeof(struct iovec));
  PosixSkipWritten(&fresh, &freshCount, offset);
  memmove(parts + 2, fresh, (size_t)freshCount * sizeof(struct iovec));
  for (int i = 0; i < freshCount; ++i) {
    ProfileCheckAdd(&check, static_cast<const char*>(parts[2 + i].iov_base), parts[2 + i].iov_len);
  }
  ProfileJournalSeal(head, &check);
  int fd;
  do {
    fd =
        SysOpen(journalPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? kJournalRefused : kJournalFailed;
  }
  // Should it stay (a put-back that fails), this process's next write
  // settles it, whatever route that one takes.
  PosixNoteJournal();
  // On disk before the file is touched, or a crash could find the file
  // changed and no journal.
  int ok = PosixWriteAll(fd, parts, 2 + freshCount) && SysFsync(fd) == 0;
  ok = SysClose(fd) == 0 && ok;
  if (!ok) SysUnlink(journalPath);
  return ok ? kJournalMade : kJournalFailed;
}

// Where the new text first differs from the old one.
size_t CommonStart(const PosixFileText* oldText, const PosixNewText* text) {
  size_t at = 0;
  for (int i = 0; i < text->count; ++i) {
    const char* data = static_cast<const char*>(text->parts[i].iov_base);
    const size_t length = text->parts[i].iov_len;
    const size_t same = ProfileCommonStart(oldText->data, oldText->length, data, length, at);
    at += same;
    if (same < length) break;
  }
  return at;
}

// Writes the new text from `offset` on, padded up to the old length, in one
// write, and flushes it.
int PutNewText(int fd, const PosixFileText* oldText, PosixNewText* text, size_t offset) {
  size_t pad = oldText->length > text->length ? oldText->length - text->length : 0;
  const int padParts = (int)((pad + sizeof kPadding - 1) / sizeof kPadding);
  struct iovec local[PROFILE_MAX_PIECES + 16];
  const int total = text->count + padParts;
  struct iovec* parts = local;
  size_t mapped = 0;
  if (total > (int)(sizeof local / sizeof local[0])) {
    // Only when the text shrinks by more than 64 KB.
    mapped = (size_t)total * sizeof(struct iovec);
    void* block = SysMmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
  struct iovec* from = parts;
  int count = total;
  PosixSkipWritten(&from, &count, offset);
  int ok = (count == 0 || WriteVectorAt(fd, from, count, (off_t)offset)) && SysFsync(fd) == 0;
  if (mapped != 0) SysMunmap(parts, mapped);
  return ok;
}

// The unit in which the kernel writes a file: a kill lands between two.
const size_t kPage = 4096;

// What the settling of a journal comes to.
enum Settled { kSettledDone, kSettledLeave, kSettledFailed };

// Makes the file `fd` (`target`) whole by the journal text `saved`
// (common/journal.h). kSettledDone: the journal is done with: the file is
// whole, or the journal was none to act on (cut short while it was
// written, before the file was touched; of a text that is not the write's;
// or of a file that `target` no longer names, a replacement having taken it
// since). kSettledLeave: the journal is of the file `target` names, but `fd`
// is another one (an older file, replaced while this writer waited for the
// lock): it is left for the round that opens the file anew. Leaves the
// file's position at its start.
Settled SettleFile(int fd, const char* target, const PosixFileText* saved) {
  ProfileJournal journal;
  if (!ProfileJournalParse(saved->data, saved->length, &journal)) return kSettledDone;
  struct stat now;
  if (SysFstat(fd, &now) != 0) return kSettledFailed;
  uint64_t identity[2];
  FileIdentity(&now, identity);
  if (identity[0] != journal.fileId[0] || identity[1] != journal.fileId[1]) {
    struct stat named;
    if (SysStat(target, &named) != 0) return errno == ENOENT ? kSettledDone : kSettledFailed;
    FileIdentity(&named, identity);
    const int ofNamed = identity[0] == journal.fileId[0] && identity[1] == journal.fileId[1];
    return ofNamed ? kSettledLeave : kSettledDone;
  }
  char local[4096];
  PosixFileText current;
  if (SysLseek(fd, 0, SEEK_SET) != 0 ||
      !PosixReadFileText(fd, local, sizeof local, &current, NULL)) {
    return kSettledFailed;
  }
  const ProfileJournalVerdict verdict = ProfileJournalJudge(&journal, current.data, current.length);
  PosixReleaseFileText(&current);
  int ok = 1;
  if (verdict == kProfileJournalNewWhole) {
    // The write was done but for its cut: only the padding goes.
    ok = SysFtruncate(fd, (off_t)journal.newLength) == 0 && SysFsync(fd) == 0;
  } else if (verdict == kProfileJournalPutBack) {
    struct iovec back = {const_cast<char*>(journal.oldTail),
                         (size_t)(journal.oldLength - journal.offset)};
    ok = (back.iov_len == 0 || WriteVectorAt(fd, &back, 1, (off_t)journal.offset)) &&
         SysFtruncate(fd, (off_t)journal.oldLength) == 0 && SysFsync(fd) == 0;
  }
  return ok && SysLseek(fd, 0, SEEK_SET) == 0 ? kSettledDone : kSettledFailed;
}

}  // namespace

// Writes the new text over the old one in the file itself. The journal
// comes first (common/journal.h): the bytes from where the two texts first
// differ, old and new, which the next writer puts right should this one be
// killed before it is done. Then the new text from there, padded up to the
// old length when it is shorter (common/journal.h: so that a reader
// meanwhile sees the new text and blanks, and a change within one page,
// which the kernel writes whole, never anything else), goes in one write,
// is flushed, and only then is the file cut to the new length and the
// journal removed. A write or flush that fails puts the old text back, for a failed
// write must leave the file as it was. A cut that fails leaves the new text
// and its padding, which reads as the new text: the write is done, and the
// journal is kept so that the next writer cuts the padding. `fd` is the file
// the old text was read from, open for writing too, and `old` its status.
int PosixWriteInPlace(int fd, const char* target, const struct stat* old,
                      const PosixFileText* foundText, PosixNewText* text) {
  char journalPath[POSIX_PATH_CAPACITY];
  if (!JournalPath(target, journalPath, sizeof journalPath)) return 0;
  // Padding a write killed before its cut left (where no journal could be
  // made) goes first, by a cut of its own: the file reads the same either
  // side of it, and what a kill of this write may leave is then this
  // write's padding alone, never a build-up. A cut that fails fails the
  // write, the file as it was.
  PosixFileText kept = *foundText;
  kept.length = ProfilePadStart(foundText->data, foundText->length);
  if (kept.length < foundText->length && SysFtruncate(fd, (off_t)kept.length) != 0) return 0;
  const PosixFileText* oldText = &kept;
  const size_t offset = CommonStart(oldText, text);
  // Nothing but the padding to remove: done.
  if (offset == oldText->length && offset == text->length) return 1;
  // A journal larger than a file this layer reads could never be settled:
  // such a write fails, and the file stays as it was.
  if (oldText->length - offset + text->length - offset + PROFILE_JOURNAL_HEAD_BYTES >
      POSIX_PROFILE_MAX_BYTES) {
    return 0;
  }
  const int journal = WriteJournal(journalPath, old, oldText, text, offset);
  // In a folder that takes no new file there can be no journal. A change
  // that lies within one page is still whole after a kill, for the kernel
  // takes a kill only between pages; only padding may stay, when the kill
  // comes between the write and the cut. A larger change would tear, and
  // is refused: the file stays as it was.
  const size_t end = oldText->length > text->length ? oldText->length : text->length;
  if (journal == kJournalFailed ||
      (journal == kJournalRefused && end > offset && offset / kPage != (end - 1) / kPage)) {
    return 0;
  }
  const int journaled = journal == kJournalMade;
  if (!PutNewText(fd, oldText, text, offset)) {
    // Put back from memory; should that fail too, the journal stays for
    // the next writer to put back.
    struct iovec back = {oldText->data + offset, oldText->length - offset};
    if ((back.iov_len == 0 || WriteVectorAt(fd, &back, 1, (off_t)offset)) &&
        SysFtruncate(fd, (off_t)oldText->length) == 0 && SysFsync(fd) == 0 && journaled) {
      SysUnlink(journalPath);
    }
    return 0;
  }
  if (text->length < oldText->length && SysFtruncate(fd, (off_t)text->length) != 0) return 1;
  // A journal that cannot be removed is settled by the next writer: it
  // finds the new text whole and keeps it.
  if (journaled) SysUnlink(journalPath);
  return 1;
}

int PosixMayHaveJournal(const struct stat* old) {
  // The group is the one case learnt late, when the new file cannot be
  // given it; a file of the process's own group never goes in place for it.
  static gid_t group = (gid_t)-1;
  gid_t own = __atomic_load_n(&group, __ATOMIC_RELAXED);
  if (own == (gid_t)-1) {
    own = SysGetegid();
    __atomic_store_n(&group, own, __ATOMIC_RELAXED);
  }
  return old->st_nlink > 1 || old->st_uid != PosixEffectiveUser() || old->st_gid != own ||
         PosixJournalSeen();
}

// Settles the journal a killed writer left beside `target` (open as `fd`,
// under the writers' lock). Asked only where a journal may be
// (PosixMayHaveJournal): the common write pays nothing for it (one failed
// open, a tenth of a key write on tmpfs). What it misses: a file that a
// writer in another process, killed while this one runs, left torn, and that
// lost its other links or its owner before this process's next write.
int PosixSettleJournal(int fd, const char* target) {
  char journalPath[POSIX_PATH_CAPACITY];
  if (!JournalPath(target, journalPath, sizeof journalPath)) return 0;
  int journalFd;
  do {
    journalFd = SysOpen(journalPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  } while (journalFd < 0 && errno == EINTR);
  if (journalFd < 0) {
    // None (the common case); or a link or another user's file planted at
    // the name, which no writer of ours made: the file was not written
    // through it. An in-place write then cannot make its journal, and
    // fails. A journal of ours that cannot be read leaves the file in doubt:
    // the write fails.
    if (errno == ENOENT) PosixForgetJournalSeen();
    if (errno == ENOENT || errno == ELOOP) return 0;
    struct stat planted;
    return errno == EACCES && SysLstat(journalPath, &planted) == 0 &&
                   planted.st_uid != PosixEffectiveUser()
               ? 0
               : -1;
  }
  struct stat info;
  if (SysFstat(journalFd, &info) != 0) {
    SysClose(journalFd);
    return -1;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != PosixEffectiveUser()) {
    SysClose(journalFd);
    return 0;
  }
  char local[4096];
  PosixFileText saved;
  const int read = PosixReadFileText(journalFd, local, sizeof local, &saved, NULL);
  SysClose(journalFd);
  if (!read) return -1;
  const Settled settled = SettleFile(fd, target, &saved);
  PosixReleaseFileText(&saved);
  if (settled == kSettledLeave) return 0;
  // Removed once the file is whole; kept, for a later writer, when not.
  if (settled != kSettledDone || (SysUnlink(journalPath) != 0 && errno != ENOENT)) return -1;
  return 1;
}
