// The operating-system services the extension uses.
//
// This header is the only door from the portable extension code to the
// system: win32/ implements it with the real Win32 calls, posix/ with our own
// equivalents. Nothing outside src/platform includes a system header of its
// own or tests _WIN32, but for the interface headers that choose a calling
// convention or an export attribute (client/host_interface.h, host/entry.h).
//
// Paths: the extension forms its paths with backslash separators, as the
// client it serves does. The POSIX implementation reads every backslash in a
// path it is given as a directory separator; the Win32 one passes paths on
// untouched.
#ifndef KOLVANE1_PLATFORM_H
#define KOLVANE1_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// A kernel object: the session mutex or the presence object. Null is none.
typedef void* PlatformHandle;

// ---- Named session mutex ---------------------------------------------------
// Creates, or opens when it already exists in this session, the named mutex,
// not initially owned. Returns null on failure. It excludes threads of this
// process and every process of the session that opens the same name.
PlatformHandle PlatformCreateSessionMutex(const char* name);
// Waits without time limit. The outcome is not reported: the caller goes on.
void PlatformWaitMutex(PlatformHandle mutex);
void PlatformReleaseMutex(PlatformHandle mutex);

// ---- Machine-wide presence object ------------------------------------------
// Opens the existing presence object `name` with full access. Non-null means
// it exists: some other process holds it; the caller closes the handle.
PlatformHandle PlatformOpenPresence(const char* name);
// Creates the presence object. Null when creation fails (also when it exists
// and access is refused). When it returns a handle but the object already
// existed, *outAlreadyExisted is set to 1 (Win32: error 183), else to 0.
PlatformHandle PlatformCreatePresence(const char* name, int* outAlreadyExisted);
// Closes a presence handle (and with the last handle, frees the name).
void PlatformCloseHandle(PlatformHandle handle);

// ---- Process -----------------------------------------------------------------
// Writes the base name of the process's main image into `buffer` (capacity
// bytes, terminator included) and returns its length; 0 when the modules
// cannot be enumerated or the name cannot be had. Never writes past capacity.
size_t PlatformMainImageName(char* buffer, size_t capacity);
// The main image name of the client this build serves: "ostracl.exe" on
// Windows, "ostracl" on POSIX. Compared ignoring case.
const char* PlatformClientImageName(void);

// ---- Text --------------------------------------------------------------------
// Lower-cases `text` in place in the system's ANSI code page.
void PlatformLowerCase(char* text);

// ---- Atomics -----------------------------------------------------------------
// Compares *target with `comparand` and, when equal, stores `exchange`.
// Returns the value found. Full barrier.
int32_t PlatformCompareExchange(volatile int32_t* target, int32_t exchange, int32_t comparand);
void PlatformAtomicStore(volatile int32_t* target, int32_t value);
// Whole 64-bit stores, never torn, also on 32-bit systems.
void PlatformAtomicStore64(volatile uint64_t* target, uint64_t value);

// The loads are inline: the notification that finds the survey done runs on
// every database the client opens, and an out-of-line call per flag costs
// more there than the load itself. Both of our compilers (gcc for mingw and
// for POSIX, clang for the sanitizer builds) provide these builtins; a
// sequentially consistent load on x86 is a plain move, and the 64-bit one on
// 32-bit x86 is a single untorn load.
static inline int32_t PlatformAtomicLoad(const volatile int32_t* target) {
  return __atomic_load_n(target, __ATOMIC_SEQ_CST);
}
static inline uint64_t PlatformAtomicLoad64(const volatile uint64_t* target) {
  return __atomic_load_n(target, __ATOMIC_SEQ_CST);
}
// Gives up the rest of this thread's time slice.
void PlatformYield(void);

// ---- Time --------------------------------------------------------------------
// The system clock's current calendar time as local time, safe on several
// threads at once. Returns 1 on success.
int PlatformLocalTimeNow(struct tm* outLocal);

// ---- Files -------------------------------------------------------------------
// Opens `path` for appending in text mode (Windows: CRLF line ends), shared
// for reading, writing and deletion, writes the two texts as "%s  %s\n" and
// closes it. Returns 1 when the whole line is in the file, else 0: a line
// that could not be written whole (a full disk) is taken out again, so the
// log never keeps a cut line. Only a regular (disk) file is written: a FIFO,
// socket, device or directory at the path counts as a log that cannot be
// opened, and the call never blocks on one.
// POSIX: a symbolic link at the path is followed only when it belongs to the
// process's user or to the owner of the file it names; any other counts as
// a log that cannot be opened.
int PlatformAppendLogLine(const char* path, const char* stamp, const char* message);

#define PLATFORM_INVALID_ATTRIBUTES 0xFFFFFFFFu
#define PLATFORM_ATTRIBUTE_DIRECTORY 0x10u
// The file's attributes, or PLATFORM_INVALID_ATTRIBUTES when they cannot be
// read (for instance, the path does not exist).
uint32_t PlatformFileAttributes(const char* path);

// The system directory (Windows: the Windows directory), the fallback home
// of the client configuration file. Returns the length written into
// `buffer`; 0 on failure, also when it does not fit `capacity`.
uint32_t PlatformSystemDirectory(char* buffer, uint32_t capacity);

// ---- Profile (INI) files -------------------------------------------------------
// Writes `key` = `value` into `section` of the profile file `path`; an empty
// value keeps "key="; a null value removes the key's line. The file and the
// section are created when missing. Returns non-zero on success, and only
// when the file holds the new text. A symbolic link at the path is written
// through to its file; POSIX: only a link of the process's user or of the
// file's owner, any other is refused. Writers in several processes, also on
// several machines sharing the folder, exclude each other by a lock on
// "<file>.lock" beside the file, which the first writer makes with access
// for its owner alone, so that none undoes another's key and no other user
// can take the lock first.
int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path);
// Starts a new allowance for waiting on other writers' locks: from here on
// the key writes wait about two seconds in all, and once a wait has run out
// every later write whose file is locked fails at once, until the next
// start. A survey starts one as it begins, so that no other process can hold
// the client's thread for longer than that per survey, however many keys it
// writes. A write never goes ahead without its lock where the file system
// offers locks: one that cannot have it fails and leaves the file as it was.
void PlatformStartLockBudget(void);

// Reads every "name=value" entry of `section`, each NUL-terminated, followed
// by a final NUL. Returns the number of characters placed in `buffer`, not
// counting the final NUL; when the section does not fit, the last entry is
// cut, the buffer ends with two NULs and the return is capacity - 2.
uint32_t PlatformReadProfileSection(const char* section, char* buffer, uint32_t capacity,
                                    const char* path);

// ---- Unload hook ---------------------------------------------------------------
// Implemented by the extension (src/host), called by this layer when the
// library leaves the process: from DllMain at process detach on Windows, from
// a destructor function on POSIX. It must not fail and must not block.
void ExtensionUnload(void);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_PLATFORM_H
