// The named session mutex and the machine-wide presence object on POSIX.
//
// The mutex is an flock() lock on a file in a runtime folder. The kernel
// drops a flock lock when the last descriptor of its open file description
// closes, which includes the death of the process, so a crashed client never
// leaves the mutex held. flock locks belong to open file descriptions, not
// threads: threads sharing one handle are excluded by a pthread mutex in
// front of the file lock.
//
// The presence object is in a file of its own, by the build's choice: a
// socket with an abstract name (presence_socket.cpp, Linux) or an flock()
// lock on a file, as the mutex is (presence_lockfile.cpp). Both use the
// runtime folder and the lock-file names made here.
//
// Folders:
//   session objects   $KOLVANE1_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kolvane1,
//                     else /tmp/kolvane1-<uid>; private: mode 0700, owned by
//                     the effective user, or the object cannot be had.
//   machine objects   (the lock-file presence object)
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
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

long CurrentThreadId() { return PosixThreadId(); }

}  // namespace

// Opens the runtime folder, creating it when missing. Returns a directory
// descriptor or -1.
int PosixOpenRuntimeFolder(PosixFolderKind kind) {
  char path[POSIX_PATH_CAPACITY];
  const char* configured = getenv("KOLVANE1_RUNTIME_DIR");
  int explicitFolder = configured != NULL && configured[0] != '\0';
  if (explicitFolder) {
    if (!PosixNativePath(configured, path, sizeof path)) return -1;
  } else if (kind == kPosixFolderMachine) {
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

  int shared = !explicitFolder && kind == kPosixFolderMachine;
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
int PosixLockFileName(const char* name, char* out, size_t capacity) {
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
int PosixOpenLockFile(PosixFolderKind kind, const char* name, int create) {
  // Well under NAME_MAX, so any name that maps at all makes a valid file name.
  char file[200];
  if (!PosixLockFileName(name, file, sizeof file)) return -1;
  int folder = PosixOpenRuntimeFolder(kind);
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
      if (kind == kPosixFolderMachine) SysFchmod(fd, 0644);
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

int PosixFlockRetrying(int fd, int operation) {
  int result;
  do {
    result = SysFlock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

PosixKernelObject* PosixNewObject(int kind, int fd) {
  PosixKernelObject* object = static_cast<PosixKernelObject*>(calloc(1, sizeof(PosixKernelObject)));
  if (object == NULL) return NULL;
  object->kind = kind;
  object->fd = fd;
  return object;
}

namespace {

PosixKernelObject* AsObject(PlatformHandle handle, int kind) {
  PosixKernelObject* object = static_cast<PosixKernelObject*>(handle);
  if (object == NULL || object->kind != kind) return NULL;
  return object;
}

}  // namespace

extern "C" {

PlatformHandle PlatformCreateSessionMutex(const char* name) {
  int fd = PosixOpenLockFile(kPosixFolderSession, name, 1);
  if (fd < 0) return NULL;
  PosixKernelObject* object = PosixNewObject(kPosixKindMutex, fd);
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
  PosixKernelObject* object = AsObject(mutex, kPosixKindMutex);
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
  if (object->depth == 0) PosixFlockRetrying(object->fd, LOCK_EX);
  object->depth++;
  __atomic_store_n(&object->ownerThread, CurrentThreadId(), __ATOMIC_RELAXED);
}

void PlatformReleaseMutex(PlatformHandle mutex) {
  PosixKernelObject* object = AsObject(mutex, kPosixKindMutex);
  if (object == NULL) return;
  // Only the owner releases: a stray release must not open the lock under a
  // thread that holds it.
  if (__atomic_load_n(&object->ownerThread, __ATOMIC_RELAXED) != CurrentThreadId()) return;
  if (--object->depth == 0) {
    __atomic_store_n(&object->ownerThread, 0L, __ATOMIC_RELAXED);
    PosixFlockRetrying(object->fd, LOCK_UN);
  }
  pthread_mutex_unlock(&object->lock);
}

void PlatformCloseHandle(PlatformHandle handle) {
  PosixKernelObject* object = static_cast<PosixKernelObject*>(handle);
  if (object == NULL) return;
  if (object->kind == kPosixKindMutex) {
    pthread_mutex_destroy(&object->lock);
  } else if (object->kind != kPosixKindPresence) {
    return;
  }
  // Closing the descriptor drops any lock or name it holds.
  if (object->fd >= 0) SysClose(object->fd);
  object->kind = 0;
  free(object);
}

}  // extern "C"
