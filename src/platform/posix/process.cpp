// The process on POSIX: the name of its main image, and its ids.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/syscalls.h"

namespace {

uid_t g_effectiveUser = (uid_t)-1;
pid_t g_processId;
__thread long t_threadId;

// A forked child is another process, and its one thread another thread.
void ForgetIdsInChild(void) {
  g_processId = 0;
  t_threadId = 0;
}

void RememberFork(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { pthread_atfork(NULL, NULL, ForgetIdsInChild); });
}

}  // namespace

uid_t PosixEffectiveUser(void) {
  uid_t user = __atomic_load_n(&g_effectiveUser, __ATOMIC_RELAXED);
  if (user == (uid_t)-1) {
    // Root is uid 0; (uid_t)-1 is no user, so it marks "not asked yet".
    user = SysGeteuid();
    __atomic_store_n(&g_effectiveUser, user, __ATOMIC_RELAXED);
  }
  return user;
}

pid_t PosixProcessId(void) {
  pid_t pid = __atomic_load_n(&g_processId, __ATOMIC_RELAXED);
  if (pid == 0) {
    RememberFork();
    pid = SysGetpid();
    __atomic_store_n(&g_processId, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

long PosixThreadId(void) {
  if (t_threadId == 0) {
    RememberFork();
    t_threadId = SysGettid();
  }
  return t_threadId;
}

extern "C" {

size_t PlatformMainImageName(char* buffer, size_t capacity) {
  if (buffer == NULL || capacity == 0) return 0;
  buffer[0] = '\0';
  char image[POSIX_PATH_CAPACITY];
  ssize_t length = SysReadlink("/proc/self/exe", image, sizeof image - 1);
  if (length <= 0) return 0;
  size_t end = (size_t)length;
  image[end] = '\0';
  // An image replaced on disk while it runs reads as "<path> (deleted)".
  static const char kDeleted[] = " (deleted)";
  const size_t deletedLength = sizeof kDeleted - 1;
  if (end > deletedLength && memcmp(image + end - deletedLength, kDeleted, deletedLength) == 0) {
    end -= deletedLength;
    image[end] = '\0';
  }
  const char* slash = strrchr(image, '/');
  const char* base = slash != NULL ? slash + 1 : image;
  size_t baseLength = (size_t)(image + end - base);
  // A name cut short could pass for another, so one that does not fit is no
  // name at all.
  if (baseLength == 0 || baseLength >= capacity) return 0;
  memcpy(buffer, base, baseLength + 1);
  return baseLength;
}

const char* PlatformClientImageName(void) { return "ostracl"; }

}  // extern "C"
