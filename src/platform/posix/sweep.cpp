// The stale-file sweep on POSIX: the temporary files of writers that died
// half-way, removed before a process's first write.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/common/journal.h"
#include "platform/common/temporary_name.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

// A temporary file this old is a leftover of a process that died before it
// could put it in place or remove it; a live write takes milliseconds.
const time_t kStaleSeconds = 5 * 60;

int g_sweepDone;

// When this process first swept. Every write sweeps before it makes a
// temporary file, so a file named with our own process id that is older
// than that is no write of ours under way but the leftover of an earlier
// process that had the same id (ids come round again, in a container within
// minutes). The file system stamps files by a coarse clock, a tick behind the
// one read here: a second's margin keeps a write of ours that another thread
// began meanwhile.
time_t g_firstSweep;

// Whether the sweep saw a journal of an in-place write in the folder: a
// writer killed in the middle of one, before this process began. Then every
// write looks for its file's journal, until one finds none.
int g_journalSeen;
const time_t kOwnPidMarginSeconds = 1;

}  // namespace

// Removes the temporary files that writers killed half-way left in
// `target`'s folder: ours by name and our user's, of a process that no
// longer runs (or of an earlier one with our own id), or old enough that no
// live write can own them. Once per process, before its first write.
void PosixRemoveStaleTemporaries(const char* target) {
  if (__atomic_exchange_n(&g_sweepDone, 1, __ATOMIC_RELAXED) != 0) return;
  char folder[POSIX_PATH_CAPACITY];
  PosixFolderOf(target, folder);
  int folderFd = SysOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A folder that cannot be listed may hold a journal all the same: every
  // write looks for one then.
  __atomic_store_n(&g_journalSeen, 1, __ATOMIC_RELAXED);
  if (folderFd < 0) return;
  DIR* listing = SysFdopendir(folderFd);
  if (listing == NULL) {
    SysClose(folderFd);
    return;
  }
  int journalSeen = 0;
  int listedWhole = 0;
  const time_t now = time(NULL);
  time_t none = 0;
  __atomic_compare_exchange_n(&g_firstSweep, &none, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  const time_t firstSweep = __atomic_load_n(&g_firstSweep, __ATOMIC_RELAXED);
  const uid_t self = PosixEffectiveUser();
  const uint32_t ownPid = (uint32_t)PosixProcessId();
  for (;;) {
    errno = 0;
    struct dirent* entry = SysReaddir(listing);
    if (entry == NULL) {
      listedWhole = errno == 0;
      break;
    }
    const size_t nameLength = strlen(entry->d_name);
    const size_t suffixLength = sizeof PROFILE_JOURNAL_SUFFIX - 1;
    if (nameLength > suffixLength && memcmp(entry->d_name + nameLength - suffixLength,
                                            PROFILE_JOURNAL_SUFFIX, suffixLength) == 0) {
      journalSeen = 1;
    }
    uint32_t pid;
    if (!ProfileIsTemporaryName(entry->d_name, &pid)) continue;
    struct stat info;
    if (SysFstatAt(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
    int writerGone;
    if (pid == ownPid) {
      writerGone = info.st_mtime < firstSweep - kOwnPidMarginSeconds;
    } else {
      writerGone =
          pid != 0 && pid <= (uint32_t)INT_MAX && SysKill((pid_t)pid, 0) != 0 && errno == ESRCH;
    }
    if (!writerGone && now - info.st_mtime < kStaleSeconds) continue;
    SysUnlinkAt(folderFd, entry->d_name, 0);
  }
  // Listed to its end: only a journal seen counts.
  if (listedWhole) __atomic_store_n(&g_journalSeen, journalSeen, __ATOMIC_RELAXED);
  SysClosedir(listing);
}

int PosixJournalSeen(void) { return __atomic_load_n(&g_journalSeen, __ATOMIC_RELAXED); }

void PosixForgetJournalSeen(void) { __atomic_store_n(&g_journalSeen, 0, __ATOMIC_RELAXED); }

void PosixNoteJournal(void) { __atomic_store_n(&g_journalSeen, 1, __ATOMIC_RELAXED); }

void PosixForgetSweep(void) {
  __atomic_store_n(&g_sweepDone, 0, __ATOMIC_RELAXED);
  PosixForgetJournalSeen();
}
