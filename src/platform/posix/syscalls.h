// The system calls of the POSIX platform layer, all through one table.
//
// Each call the layer makes goes through its entry's current function, which
// is the plain system call unless a test has armed a fault (fault_hook.h):
// then every entry points at a stand-in that counts the call and can make it
// fail. A call through the table is one load and one indirect call, nothing
// the profile writer or the log could measure; the notification path makes
// no system call at all.
//
// Only the files of this folder include this header.
#ifndef KOLVANE1_PLATFORM_POSIX_SYSCALLS_H
#define KOLVANE1_PLATFORM_POSIX_SYSCALLS_H

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>

// One line per call: the table's name for it, the system's name, the return
// type, the parameters, the arguments, what it returns on failure, and its
// kind. A kind of kPosixWrites is a call that writes file data (a test can
// make it write less than asked); kPosixReleases gives up its descriptor even
// when it fails, as close does on Linux; kPosixCannotFail is counted but
// never failed, for the system defines no failure for it.
#define POSIX_SYSCALLS(X)                                                                          \
  X(Open, open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), -1,          \
    kPosixFails)                                                                                   \
  X(OpenUnnamed, open_tmpfile, int, (const char* folder, int flags, mode_t mode),                  \
    (folder, flags, mode), -1, kPosixFails)                                                        \
  X(OpenAt, openat, int, (int folder, const char* path, int flags, mode_t mode),                   \
    (folder, path, flags, mode), -1, kPosixFails)                                                  \
  X(Close, close, int, (int fd), (fd), -1, kPosixReleases)                                         \
  X(Read, read, ssize_t, (int fd, void* data, size_t length), (fd, data, length), -1, kPosixFails) \
  X(Writev, writev, ssize_t, (int fd, const struct iovec* parts, int count), (fd, parts, count),   \
    -1, kPosixWrites)                                                                              \
  X(Pwritev, pwritev, ssize_t, (int fd, const struct iovec* parts, int count, off_t at),           \
    (fd, parts, count, at), -1, kPosixWrites)                                                      \
  X(Lseek, lseek, off_t, (int fd, off_t at, int whence), (fd, at, whence), (off_t)-1, kPosixFails) \
  X(Fstat, fstat, int, (int fd, struct stat* info), (fd, info), -1, kPosixFails)                   \
  X(Stat, stat, int, (const char* path, struct stat* info), (path, info), -1, kPosixFails)         \
  X(Lstat, lstat, int, (const char* path, struct stat* info), (path, info), -1, kPosixFails)       \
  X(FstatAt, fstatat, int, (int folder, const char* path, struct stat* info, int flags),           \
    (folder, path, info, flags), -1, kPosixFails)                                                  \
  X(Fcntl, fcntl, int, (int fd, int command, struct flock* lock), (fd, command, lock), -1,         \
    kPosixFails)                                                                                   \
  X(Nanosleep, nanosleep, int, (const struct timespec* span, struct timespec* left), (span, left), \
    -1, kPosixFails)                                                                               \
  X(Fsync, fsync, int, (int fd), (fd), -1, kPosixFails)                                            \
  X(Fchmod, fchmod, int, (int fd, mode_t mode), (fd, mode), -1, kPosixFails)                       \
  X(Fchown, fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), -1, kPosixFails)  \
  X(Ftruncate, ftruncate, int, (int fd, off_t length), (fd, length), -1, kPosixFails)              \
  X(Fgetxattr, fgetxattr, ssize_t, (int fd, const char* name, void* value, size_t size),           \
    (fd, name, value, size), -1, kPosixFails)                                                      \
  X(Rename, rename, int, (const char* from, const char* to), (from, to), -1, kPosixFails)          \
  X(RenameAt2, renameat2, int,                                                                     \
    (int fromFolder, const char* from, int toFolder, const char* to, unsigned flags),              \
    (fromFolder, from, toFolder, to, flags), -1, kPosixFails)                                      \
  X(Unlink, unlink, int, (const char* path), (path), -1, kPosixFails)                              \
  X(UnlinkAt, unlinkat, int, (int folder, const char* path, int flags), (folder, path, flags), -1, \
    kPosixFails)                                                                                   \
  X(LinkAt, linkat, int,                                                                           \
    (int fromFolder, const char* from, int toFolder, const char* to, int flags),                   \
    (fromFolder, from, toFolder, to, flags), -1, kPosixFails)                                      \
  X(Access, access, int, (const char* path, int mode), (path, mode), -1, kPosixFails)              \
  X(Mkdir, mkdir, int, (const char* path, mode_t mode), (path, mode), -1, kPosixFails)             \
  X(Readlink, readlink, ssize_t, (const char* path, char* out, size_t capacity),                   \
    (path, out, capacity), -1, kPosixFails)                                                        \
  X(Realpath, realpath, char*, (const char* path, char* out), (path, out), NULL, kPosixFails)      \
  X(Fdopendir, fdopendir, DIR*, (int fd), (fd), NULL, kPosixFails)                                 \
  X(Readdir, readdir, struct dirent*, (DIR * listing), (listing), NULL, kPosixFails)               \
  X(Closedir, closedir, int, (DIR * listing), (listing), -1, kPosixReleases)                       \
  X(Mmap, mmap, void*, (void* at, size_t length, int protection, int flags, int fd, off_t offset), \
    (at, length, protection, flags, fd, offset), MAP_FAILED, kPosixFails)                          \
  X(Madvise, madvise, int, (void* at, size_t length, int advice), (at, length, advice), -1,        \
    kPosixFails)                                                                                   \
  X(Munmap, munmap, int, (void* at, size_t length), (at, length), -1, kPosixFails)                 \
  X(Flock, flock, int, (int fd, int operation), (fd, operation), -1, kPosixFails)                  \
  X(Socket, socket, int, (int domain, int type, int protocol), (domain, type, protocol), -1,       \
    kPosixFails)                                                                                   \
  X(Bind, bind, int, (int fd, const struct sockaddr* address, socklen_t length),                   \
    (fd, address, length), -1, kPosixFails)                                                        \
  X(Connect, connect, int, (int fd, const struct sockaddr* address, socklen_t length),             \
    (fd, address, length), -1, kPosixFails)                                                        \
  X(Kill, kill, int, (pid_t pid, int signal), (pid, signal), -1, kPosixFails)                      \
  X(Getrandom, getrandom, ssize_t, (void* out, size_t length, unsigned flags),                     \
    (out, length, flags), -1, kPosixFails)                                                         \
  X(Geteuid, geteuid, uid_t, (void), (), 0, kPosixCannotFail)                                      \
  X(Getegid, getegid, gid_t, (void), (), 0, kPosixCannotFail)                                      \
  X(Getpid, getpid, pid_t, (void), (), 0, kPosixCannotFail)                                        \
  X(Gettid, gettid, long, (void), (), 0, kPosixCannotFail)                                         \
  X(SchedYield, sched_yield, int, (void), (), 0, kPosixCannotFail)

enum PosixCallKind { kPosixFails, kPosixWrites, kPosixReleases, kPosixCannotFail };

enum PosixCallIndex {
#define POSIX_CALL_INDEX(Name, system, type, params, args, failure, kind) kPosixCall##Name,
  POSIX_SYSCALLS(POSIX_CALL_INDEX)
#undef POSIX_CALL_INDEX
      kPosixCallCount
};

typedef void (*PosixAnyFunction)(void);

struct PosixSyscall {
  const char* name;
  PosixAnyFunction current;
  PosixAnyFunction standard;
};
extern PosixSyscall g_posixSyscalls[kPosixCallCount];

// The plain system calls, which the table points at unless a fault is armed.
#define POSIX_CALL_STANDARD(Name, system, type, params, args, failure, kind) \
  type PosixStandard##Name params;
POSIX_SYSCALLS(POSIX_CALL_STANDARD)
#undef POSIX_CALL_STANDARD

// Sys<Name>(...): the layer's way to make the call.
#define POSIX_CALL_INLINE(Name, system, type, params, args, failure, kind)              \
  static inline type Sys##Name params {                                                 \
    return ((type(*) params)__atomic_load_n(&g_posixSyscalls[kPosixCall##Name].current, \
                                            __ATOMIC_RELAXED))args;                     \
  }
POSIX_SYSCALLS(POSIX_CALL_INLINE)
#undef POSIX_CALL_INLINE

#endif  // KOLVANE1_PLATFORM_POSIX_SYSCALLS_H
