// The named session mutex and the machine-wide presence object on POSIX.
//
// The mutex is an flock() lock on a file in a runtime folder. The kernel
// drops a flock lock when the last descriptor of its open file description
// closes, which includes the death of the process, so a crashed client never
// leaves the mutex held. flock locks belong to open file descriptions, not
// threads: threads sharing one handle are excluded by a pthread mutex in
// front of the file lock.
//
// On Linux the presence object is a datagram socket bound to a name in the
// abstract namespace. Such a name has no file: nobody, whatever folder he
// owns, can unlink it from under its holder and let a second client serve
// beside the first, and it goes with the last descriptor, so with a process
// that dies. Elsewhere it is an flock() lock on a file, as the mutex is.
//
// Folders:
//   session objects   $KOLVANE1_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kolvane1,
//                     else /tmp/kolvane1-<uid>; private: mode 0700, owned by
//                     the effective user, or the object cannot be had.
//   machine objects   (where there is no abstract namespace)
//                     $KOLVANE1_RUNTIME_DIR, else /tmp/kolvane1, created
//                     world-writable with the sticky bit, like /tmp, so that
//                     every account can create and probe the lock files.
// No final path component is followed through a symbolic link, so a link
// planted by another user never makes this code create or open a file
// elsewhere.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

enum ObjectKind { kKindMutex = 0x6d757478, kKindPresence = 0x70727363 };

struct KernelObject {
  int kind;
  int fd;
  // Mutex only. `depth` counts the owner's nested waits (the mutex is
  // recursive, as on Windows); it and `ownerThread` change only under `lock`.
  pthread_mutex_t lock;
  int depth;
  long ownerThread;
};

enum FolderKind { kFolderSession, kFolderMachine };

long CurrentThreadId() { return PosixThreadId(); }

// Opens the runtime folder, creating it when missing. Returns a directory
// descriptor or -1.
int OpenRuntimeFolder(FolderKind kind) {
  char path[POSIX_PATH_CAPACITY];
  const char* configured = getenv("KOLVANE1_RUNTIME_DIR");
  int explicitFolder = configured != NULL && configured[0] != '\0';
  if (explicitFolder) {
    if (!PosixNativePath(configured, path, sizeof path)) return -1;
  } else if (kind == kFolderMachine) {
    snprintf(path, sizeof path, "/tmp/kolvane1");
  } else {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    int written;
    if (xdg != NULL && xdg[0] == '/') {
      written = snprintf(path, sizeof path, "%s/kolvane1", xdg);
    } else {
      written =
          snprintf(path, sizeof path, "/tmp/kolvane1-%lu", (unsigned long)PosixEffectiveUser());
    }
    if (written < 0 || (size_t)written >= sizeof path) return -1;
  }

  int shared = !explicitFolder && kind == kFolderMachine;
  int created = SysMkdir(path, 0700) == 0;
  if (!created && errno == ENOENT && explicitFolder) {
    // The folder the user named is made with the folders it lies in, as
    // a runtime folder's parents are: the presence object is named by the
    // folder's identity, and needs it to exist.
    for (char* slash = strchr(path + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
      *slash = '\0';
      int made = SysMkdir(path, 0700) == 0 || errno == EEXIST;
      *slash = '/';
      if (!made) return -1;
    }
    created = SysMkdir(path, 0700) == 0;
  }
  if (!created && errno != EEXIST) return -1;
  // The folder the user named is taken as it is, links and all; the default
  // folders, which other users could have planted, are not.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (explicitFolder ? 0 : O_NOFOLLOW);
  int fd = SysOpen(path, flags, 0);
  if (fd < 0) return -1;
  struct stat info;
  if (SysFstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    SysClose(fd);
    return -1;
  }
  if (shared) {
    if (created) SysFchmod(fd, 01777);
    return fd;
  }
  if (!explicitFolder &&
      (info.st_uid != PosixEffectiveUser() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
    // Someone else's folder, or one others may change: not a safe home for
    // this user's locks.
    SysClose(fd);
    return -1;
  }
  return fd;
}

// Maps an object name to a file name: letters (folded to lower case, since
// object names do not distinguish case), digits, '-', '_' and '.' stand for
// themselves, every other byte is written %XX. "Global\Kolvane1 Event" becomes
// "global%5ckolvane1%20event.lock".
int LockFileName(const char* name, char* out, size_t capacity) {
  if (name == NULL || name[0] == '\0') return 0;
  static const char kHex[] = "0123456789abcdef";
  static const char kSuffix[] = ".lock";
  size_t used = 0;
  for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p) {
    unsigned char c = *p;
    int plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                (c == '.' && used > 0);
    if (c >= 'A' && c <= 'Z') {
      c = (unsigned char)(c - 'A' + 'a');
      plain = 1;
    }
    if (plain) {
      if (used + 1 >= capacity) return 0;
      out[used++] = (char)c;
    } else {
      if (used + 3 >= capacity) return 0;
      out[used++] = '%';
      out[used++] = kHex[c >> 4];
      out[used++] = kHex[c & 15];
    }
  }
  if (used + sizeof kSuffix > capacity) return 0;
  memcpy(out + used, kSuffix, sizeof kSuffix);
  return 1;
}

// Opens the lock file of `name` in the runtime folder. `create` allows the
// file to be made. Returns a descriptor of a regular file, or -1.
int OpenLockFile(FolderKind kind, const char* name, int create) {
  // Well under NAME_MAX, so any name that maps at all makes a valid file name.
  char file[200];
  if (!LockFileName(name, file, sizeof file)) return -1;
  int folder = OpenRuntimeFolder(kind);
  if (folder < 0) return -1;
  const int openFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  // Open before create: in a sticky world-writable folder the kernel may
  // refuse O_CREAT on a file that another user owns, even when it exists.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = SysOpenAt(folder, file, openFlags, 0);
    if (fd >= 0 || errno != ENOENT || !create) break;
    fd = SysOpenAt(folder, file, openFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      // Readable by every account, whatever the umask, so that another
      // user's client can see that this one holds the object.
      if (kind == kFolderMachine) SysFchmod(fd, 0644);
      break;
    }
    if (errno != EEXIST) break;
  }
  SysClose(folder);
  if (fd < 0) return -1;
  struct stat info;
  if (SysFstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    SysClose(fd);
    return -1;
  }
  return fd;
}

#if defined(__linux__)
#define KV_ABSTRACT_PRESENCE 1

// The abstract name of a presence object: "kolvane1 " and the object name
// as its lock file would be called. Abstract names are machine-wide (per
// network namespace), so a runtime folder set for the platform layer, which
// keeps tests that run side by side apart, goes into the name by its
// identity (device and inode): every spelling of one folder ("/x", "/x/",
// a link to it) gives one name, as it gives one lock file. Writes the
// address and its length; 0 when the name is too long or the folder cannot
// be had.
int AbstractAddress(const char* name, struct sockaddr_un* out, socklen_t* outLength) {
  char file[200];
  if (!LockFileName(name, file, sizeof file)) return 0;
  char text[sizeof out->sun_path];
  int written;
  const char* configured = getenv("KOLVANE1_RUNTIME_DIR");
  if (configured != NULL && configured[0] != '\0') {
    int folder = OpenRuntimeFolder(kFolderMachine);
    if (folder < 0) return 0;
    struct stat info;
    int known = SysFstat(folder, &info) == 0;
    SysClose(folder);
    if (!known) return 0;
    written = snprintf(text, sizeof text, "kolvane1 %llx:%llx %s", (unsigned long long)info.st_dev,
                       (unsigned long long)info.st_ino, file);
  } else {
    written = snprintf(text, sizeof text, "kolvane1 %s", file);
  }
  // The leading NUL of an abstract name takes one byte of the path.
  if (written < 0 || (size_t)written + 1 > sizeof out->sun_path) return 0;
  memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  memcpy(out->sun_path + 1, text, (size_t)written);
  *outLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)written);
  return 1;
}

int PresenceSocket() { return SysSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
#endif

int FlockRetrying(int fd, int operation) {
  int result;
  do {
    result = SysFlock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

KernelObject* NewObject(int kind, int fd) {
  KernelObject* object = static_cast<KernelObject*>(calloc(1, sizeof(KernelObject)));
  if (object == NULL) return NULL;
  object->kind = kind;
  object->fd = fd;
  return object;
}

KernelObject* AsObject(PlatformHandle handle, int kind) {
  KernelObject* object = static_cast<KernelObject*>(handle);
  if (object == NULL || object->kind != kind) return NULL;
  return object;
}

}  // namespace

extern "C" {

PlatformHandle PlatformCreateSessionMutex(const char* name) {
  int fd = OpenLockFile(kFolderSession, name, 1);
  if (fd < 0) return NULL;
  KernelObject* object = NewObject(kKindMutex, fd);
  if (object == NULL) {
    SysClose(fd);
    return NULL;
  }
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // A thread that ends while it owns the mutex must not block the others for
  // ever; Windows hands such a mutex on as abandoned.
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  int failed = pthread_mutex_init(&object->lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (failed != 0) {
    SysClose(fd);
    free(object);
    return NULL;
  }
  return object;
}

void PlatformWaitMutex(PlatformHandle mutex) {
  KernelObject* object = AsObject(mutex, kKindMutex);
  if (object == NULL) return;
  int result = pthread_mutex_lock(&object->lock);
  if (result == EOWNERDEAD) {
    // The owner thread ended holding it. The file lock belongs to this
    // process's descriptor and is still held; taking it again below is a
    // no-op.
    pthread_mutex_consistent(&object->lock);
    object->depth = 0;
  } else if (result != 0) {
    return;
  }
  if (object->depth == 0) FlockRetrying(object->fd, LOCK_EX);
  object->depth++;
  __atomic_store_n(&object->ownerThread, CurrentThreadId(), __ATOMIC_RELAXED);
}

void PlatformReleaseMutex(PlatformHandle mutex) {
  KernelObject* object = AsObject(mutex, kKindMutex);
  if (object == NULL) return;
  // Only the owner releases: a stray release must not open the lock under a
  // thread that holds it.
  if (__atomic_load_n(&object->ownerThread, __ATOMIC_RELAXED) != CurrentThreadId()) return;
  if (--object->depth == 0) {
    __atomic_store_n(&object->ownerThread, 0L, __ATOMIC_RELAXED);
    FlockRetrying(object->fd, LOCK_UN);
  }
  pthread_mutex_unlock(&object->lock);
}

PlatformHandle PlatformOpenPresence(const char* name) {
#if defined(KV_ABSTRACT_PRESENCE)
  struct sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) return NULL;
  int fd = PresenceSocket();
  if (fd < 0) return NULL;
  // A datagram connect only looks the name up: it succeeds exactly while
  // some socket is bound to it, and sends nothing to the holder.
  int found = SysConnect(fd, (const struct sockaddr*)&address, length) == 0;
  SysClose(fd);
  if (!found) return NULL;
  // The handle holds nothing: closing it leaves the holder's name alone.
  return NewObject(kKindPresence, -1);
#else
  int fd = OpenLockFile(kFolderMachine, name, 0);
  if (fd < 0) return NULL;
  // The object exists while some open file description holds the exclusive
  // lock. A shared probe fails exactly then; when it succeeds the file is a
  // leftover of a process that has gone, and the object does not exist.
  if (FlockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
    SysClose(fd);
    return NULL;
  }
  if (errno != EWOULDBLOCK) {
    SysClose(fd);
    return NULL;
  }
  KernelObject* object = NewObject(kKindPresence, fd);
  if (object == NULL) SysClose(fd);
  return object;
#endif
}

PlatformHandle PlatformCreatePresence(const char* name, int* outAlreadyExisted) {
  if (outAlreadyExisted != NULL) *outAlreadyExisted = 0;
#if defined(KV_ABSTRACT_PRESENCE)
  struct sockaddr_un address;
  socklen_t length = 0;
  if (!AbstractAddress(name, &address, &length)) return NULL;
  int fd = PresenceSocket();
  if (fd < 0) return NULL;
  int existed = 0;
  if (SysBind(fd, (const struct sockaddr*)&address, length) != 0) {
    if (errno != EADDRINUSE) {
      SysClose(fd);
      return NULL;
    }
    // Someone holds the name. As on Windows, the caller gets a handle to
    // the existing object and is told it existed.
    SysClose(fd);
    fd = -1;
    existed = 1;
  }
#else
  int fd = OpenLockFile(kFolderMachine, name, 1);
  if (fd < 0) return NULL;
  int existed = 0;
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      SysClose(fd);
      return NULL;
    }
    existed = 1;
  }
#endif
  KernelObject* object = NewObject(kKindPresence, fd);
  if (object == NULL) {
    if (fd >= 0) SysClose(fd);
    return NULL;
  }
  if (outAlreadyExisted != NULL) *outAlreadyExisted = existed;
  return object;
}

void PlatformCloseHandle(PlatformHandle handle) {
  KernelObject* object = static_cast<KernelObject*>(handle);
  if (object == NULL) return;
  if (object->kind == kKindMutex) {
    pthread_mutex_destroy(&object->lock);
  } else if (object->kind != kKindPresence) {
    return;
  }
  // Closing the descriptor drops any lock or name it holds.
  if (object->fd >= 0) SysClose(object->fd);
  object->kind = 0;
  free(object);
}

}  // extern "C"
