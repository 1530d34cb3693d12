// Helpers the POSIX files of the platform layer share.
#ifndef KOLVANE1_PLATFORM_POSIX_INTERNAL_H
#define KOLVANE1_PLATFORM_POSIX_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "platform/common/profile_text.h"

// Room for any path this layer forms or converts, terminator included.
#define POSIX_PATH_CAPACITY 4096

// Copies `path` into `out` (capacity bytes), reading every backslash as a
// directory separator. Returns 0, with `out` empty, when the path is null,
// empty or does not fit.
int PosixNativePath(const char* path, char* out, size_t capacity);

// Reads the open regular file `fd` whole into memory. Small files land in
// `local` (localCapacity bytes); larger ones in anonymous memory that
// PosixReleaseFileText gives back. Returns 0 on a read error or when the file
// is larger than the layer handles.
struct PosixFileText {
  char* data;
  size_t length;
  size_t mapped;  // length of a mapping of this read's own, else 0
  int scratch;    // 1 when `data` is the process's kept scratch block
};
// `outInfo`, when not null, receives the file's status.
int PosixReadFileText(int fd, char* local, size_t localCapacity, PosixFileText* outText,
                      struct stat* outInfo);
void PosixReleaseFileText(PosixFileText* text);

// For a large file, read it through the kept block in pieces of
// PosixPieceBytes() instead of whole. `take` gets the bytes held so far, and
// whether the file ends with them; it returns how many of them it is done with
// (the rest are kept for the next call, in front of what is read next), or
// POSIX_PIECES_STOP once it needs no more. The file is read from its current
// position up to `size` bytes. Returns 1 when the reading is done; 0 when it
// cannot be done this way (the block is in use, one line is longer than the
// block, a read fails), and the caller reads the file whole instead.
#define POSIX_PIECES_STOP ((size_t)-1)
typedef size_t (*PosixPieceTaker)(void* context, const char* text, size_t length, int last);
int PosixReadFileInPieces(int fd, size_t size, PosixPieceTaker take, void* context);
// The size of one piece: files larger than that are read in pieces.
size_t PosixPieceBytes(void);
// Gives back the scratch block kept between reads; for the unload hook, when
// no other thread can be reading.
void PosixReleaseScratch(void);

// The largest profile file this layer reads; larger files read as unreadable.
#define POSIX_PROFILE_MAX_BYTES ((size_t)64 * 1024 * 1024)

// Writes every byte of `count` parts at the file's position, going on after
// a short write. Returns 0 when a write fails. The parts are used up.
int PosixWriteAll(int fd, struct iovec* parts, int count);
// Moves `*parts` past the first `written` bytes.
void PosixSkipWritten(struct iovec** parts, int* count, size_t written);

// The process's effective user, its id and the calling thread's id, asked
// of the system once (the ids again after a fork).
uid_t PosixEffectiveUser(void);
pid_t PosixProcessId(void);
long PosixThreadId(void);

// Whether the symbolic link `path` may be followed to the file it names:
// the link belongs to the process's user or to the owner of that file.
// `outTarget` receives the file's status; a link that names nothing sets
// *outNothing, and may be followed only when it is our own.
int PosixMayFollowLink(const char* path, struct stat* outTarget, int* outNothing);

// Closes the log file kept open between lines; for the unload hook, and for
// the fault hook, so that the next line opens it again.
void PosixReleaseLog(void);
// Closes the writers' lock file kept open between key writes; for the
// unload hook, and for the fault hook, so that the next write opens it
// again (profile.cpp).
void PosixReleaseWriterLock(void);

// ---- Kernel objects (sync.cpp, presence_*.cpp) -----------------------------

enum PosixObjectKind { kPosixKindMutex = 0x6d757478, kPosixKindPresence = 0x70727363 };

struct PosixKernelObject {
  int kind;
  int fd;
  // Mutex only. `depth` counts the owner's nested waits (the mutex is
  // recursive, as on Windows); it and `ownerThread` change only under `lock`.
  pthread_mutex_t lock;
  int depth;
  long ownerThread;
};

enum PosixFolderKind { kPosixFolderSession, kPosixFolderMachine };

// Opens the runtime folder of `kind`, creating it when missing. Returns a
// directory descriptor or -1.
int PosixOpenRuntimeFolder(PosixFolderKind kind);
// The lock file's name of the object `name`, into `out`. 0 when it does not
// fit.
int PosixLockFileName(const char* name, char* out, size_t capacity);
// Opens the lock file of `name` in the runtime folder; `create` allows the
// file to be made. Returns a descriptor of a regular file, or -1.
int PosixOpenLockFile(PosixFolderKind kind, const char* name, int create);
// flock(), again after an interruption.
int PosixFlockRetrying(int fd, int operation);
// A new handle's object, or null.
PosixKernelObject* PosixNewObject(int kind, int fd);

// ---- The key write's parts --------------------------------------------------

// The length of `target`'s folder part, its final '/' included.
size_t PosixFolderLength(const char* target);
// The folder `target` lies in ("." for a bare name), into `out`, which has
// room for any path `target` can be.
void PosixFolderOf(const char* target, char* out);

// The new text of a key write, as parts for writev, and its length.
struct PosixNewText {
  struct iovec parts[PROFILE_MAX_PIECES];
  int count;
  size_t length;
};

// Outcomes of a replacement and of one round of a key write.
// kPosixCannotReplace: nothing was changed, and the folder or the old
// file's group stand against a new file; the text may go in place instead.
// kPosixStartOver: another writer changed which file the path names.
enum { kPosixReplaced, kPosixFailed, kPosixCannotReplace, kPosixStartOver };

// Writes the new text to a temporary file and puts it in place of `target`
// (replace.cpp). `old` is the old file's status, or null for a new file.
int PosixReplaceWhole(const char* target, const struct stat* old, PosixNewText* text);
// Writes the new text over the old one in the open file `fd` (`target`,
// whose status is `old`), so that a kill at any moment leaves one or the
// other once the next writer has settled the journal (in_place.cpp).
// Returns 1 on success; on failure the old text is put back.
int PosixWriteInPlace(int fd, const char* target, const struct stat* old,
                      const PosixFileText* oldText, PosixNewText* text);
// Whether a file of status `old` may have a journal beside it: a file that
// a write of ours puts in place (further links, another owner, a group not
// ours), or any once the sweep saw a journal in the folder (in_place.cpp).
int PosixMayHaveJournal(const struct stat* old);
// Whether this process's sweep saw a journal; forgotten once a write finds
// its file has none (sweep.cpp).
int PosixJournalSeen(void);
void PosixForgetJournalSeen(void);
// Noted by a write that makes a journal: should it stay, the next write
// looks for it.
void PosixNoteJournal(void);
// Settles the journal that a writer killed in the middle of an in-place
// write left beside `target`, open as `fd` under the writers' lock. Returns
// 0 when there was nothing to change, 1 when the file may have changed
// (read it again from the start), -1 when the write must fail
// (in_place.cpp).
int PosixSettleJournal(int fd, const char* target);
// Removes what killed writers left in `target`'s folder, once per process
// (sweep.cpp).
void PosixRemoveStaleTemporaries(const char* target);

// For the fault hook: the sweep runs again, and the temporary names' secret
// and a new file's group are found afresh.
void PosixForgetSweep(void);
void PosixForgetReplacements(void);

#endif  // KOLVANE1_PLATFORM_POSIX_INTERNAL_H
