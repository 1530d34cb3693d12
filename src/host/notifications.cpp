// The notification handlers and the survey schedule.
//
// The client calls these on whichever of its threads performs the notified
// operation, several at once, and takes no lock for us. The state they share
// is published through the platform's atomics:
//
// - The paths are fixed once. One thread claims pathsState (0 -> 1), asks the
//   client for the data folder, forms the paths and logs the start line, then
//   publishes them (1 -> 2); from then on they are read-only. A thread that
//   finds another one fixing them yields until they are fixed or released
//   (the folder came back empty or unusable) and then looks itself, so a
//   notification 73 that arrives meanwhile is not lost.
// - The time stamps are whole 64-bit words, never seen half-written.
// - surveyBusy is the claim of the current window's survey. Opening a new
//   window releases it, so a separate word, surveyRunning, is held around
//   RunSurvey: a survey begun late in the old window may still be running
//   when the new window opens, and no second one may start beside it.
// - One thread at a time opens a new window, and only after it has looked at
//   the window start again: a thread that read the old start before another
//   one moved it must not open a second window, which would release the claim
//   and run a second survey in the same window.
//
// The path of a notification 63 that goes on to the schedule (the survey done
// and the window not over) takes no lock and allocates nothing.
#include "host/notifications.h"

#include <string.h>

#include "diag/log.h"
#include "platform/common/format.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "survey/survey.h"

namespace {

const char kCacheFileName[] = "cache.oxw";
const char kCacheFileTail[] = "\\cache.oxw";
// The lower-cased copy of a database path: 256 characters and the terminator.
const size_t kPathCopySize = 257;
static_assert(KV_LONGEST_DATA_DIRECTORY == KV_PATH_CAPACITY - sizeof("\\kolvane1.log"),
              "the data directory's limit leaves room for the log's name and a terminator");

// Asks the client for its data folder and forms the paths from it. Runs only
// in the thread that holds the claim on pathsState. Returns true when the
// paths are set; false leaves every path empty.
bool FormPaths() {
  char* directory = g_state.dataDirectory;
  directory[0] = '\0';
  OcDataDirectory(directory);
  // The client is given no capacity; a text without a terminator in the
  // buffer cannot be used as a path without cutting it.
  const void* end = memchr(directory, '\0', KV_PATH_CAPACITY);
  if (end == nullptr) {
    directory[0] = '\0';
    return false;
  }
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - directory);
  if (length == 0) {
    return false;
  }
  if (directory[length - 1] == '\\') {
    directory[--length] = '\0';
  }
  // A longer folder leaves no room for the file names: a cut path would name
  // some other file, so the folder counts as unusable, like an empty one.
  if (length > KV_LONGEST_DATA_DIRECTORY) {
    directory[0] = '\0';
    return false;
  }
  int logLength = PlatformFormat(g_state.logPath, KV_PATH_CAPACITY, "%s\\kolvane1.log", directory);
  int statusLength =
      PlatformFormat(g_state.statusFilePath, KV_PATH_CAPACITY, "%s\\kolvane1.ini", directory);
  if (logLength < 0 || logLength >= KV_PATH_CAPACITY || statusLength < 0 ||
      statusLength >= KV_PATH_CAPACITY) {
    directory[0] = '\0';
    g_state.logPath[0] = '\0';
    g_state.statusFilePath[0] = '\0';
    return false;
  }
  return true;
}

// Returns true once the paths are fixed, by this thread or another.
bool EnsurePathsFixed(OcTimeDate now) {
  for (;;) {
    int32_t found =
        PlatformCompareExchange(&g_state.pathsState, KV_PATHS_FIXING, KV_PATHS_NOT_FIXED);
    if (found == KV_PATHS_FIXED) {
      return true;
    }
    if (found == KV_PATHS_NOT_FIXED) {
      // This thread holds the claim.
      if (!FormPaths()) {
        PlatformAtomicStore(&g_state.pathsState, KV_PATHS_NOT_FIXED);
        return false;
      }
      KvStoreTime(&g_state.windowStart, now);
      // Logged before the paths are published, so that it is the log's first
      // line even when other threads are waiting to go on.
      LogMessageTo(g_state.logPath, "Ostra is starting.");
      PlatformAtomicStore(&g_state.pathsState, KV_PATHS_FIXED);
      return true;
    }
    // Another thread is asking the client; it does not take long.
    while (PlatformAtomicLoad(&g_state.pathsState) == KV_PATHS_FIXING) {
      PlatformYield();
    }
  }
}

// Opens a new window when the current one is over. Returns false when
// another thread is opening it at this moment; that thread carries on with
// the schedule. *elapsed is the time into the window that applies now.
bool OpenWindowIfOver(OcTimeDate now, int32_t* elapsed) {
  if (*elapsed <= KV_WINDOW_LENGTH) {
    return true;
  }
  if (PlatformCompareExchange(&g_state.windowResetClaim, 1, 0) != 0) {
    return false;
  }
  OcTimeDate start = KvLoadTime(&g_state.windowStart);
  *elapsed = OcTimeDifference(&now, &start);
  if (*elapsed > KV_WINDOW_LENGTH) {
    KvStoreTime(&g_state.windowStart, now);
    PlatformAtomicStore(&g_state.surveyBusy, 0);
    *elapsed = 0;
  }
  PlatformAtomicStore(&g_state.windowResetClaim, 0);
  return true;
}

// Matches in one lower-cased piece of at most 256 characters.
bool PieceHasCacheFile(const char* piece, size_t length, bool wholePath) {
  char copy[kPathCopySize];
  memcpy(copy, piece, length);
  copy[length] = '\0';
  PlatformLowerCase(copy);
  if (wholePath && strcmp(copy, kCacheFileName) == 0) {
    return true;
  }
  return strstr(copy, kCacheFileTail) != nullptr;
}

}  // namespace

int NamesCacheFile(const char* path) {
  const size_t pieceLength = kPathCopySize - 1;
  size_t length = strlen(path);
  if (length <= pieceLength) {
    return PieceHasCacheFile(path, length, true) ? 1 : 0;
  }
  // A longer path is judged in overlapping pieces that fit the copy: each
  // piece repeats the last characters of the one before, so a name that
  // straddles two pieces lies whole in the second.
  const size_t overlap = sizeof(kCacheFileTail) - 2;
  size_t start = 0;
  for (;;) {
    size_t rest = length - start;
    size_t take = rest < pieceLength ? rest : pieceLength;
    if (PieceHasCacheFile(path + start, take, false)) {
      return 1;
    }
    if (take == rest) {
      return 0;
    }
    start += take - overlap;
  }
}

namespace {

// Notification 73: the client is ready. The first one fixes the paths and
// arms the library; once the cache file has been seen it has nothing left to
// do.
void ServeClientReady(OcTimeDate now) {
  if (PlatformAtomicLoad(&g_state.cacheFileSeen) != 0) {
    return;
  }
  if (PlatformAtomicLoad(&g_state.pathsState) != KV_PATHS_FIXED && !EnsurePathsFixed(now)) {
    // An empty data folder: the library stays uninitialised, and this
    // notification 73 is not remembered.
    return;
  }
  PlatformAtomicStore(&g_state.armed, 1);
}

// Notification 63: a database is being opened, its path the first argument.
// Until the desktop cache has been opened once after arming, only that is
// looked for; from then on each one goes to the schedule.
void ServeDatabaseOpen(const OcNotificationRecord* record, OcTimeDate now) {
  // cacheFileSeen is set only once the paths are fixed and the library is
  // armed, so one load tells that the steps before the schedule have nothing
  // left to do.
  if (PlatformAtomicLoad(&g_state.cacheFileSeen) == 0) {
    if (PlatformAtomicLoad(&g_state.pathsState) != KV_PATHS_FIXED && !EnsurePathsFixed(now)) {
      return;
    }
    if (PlatformAtomicLoad(&g_state.armed) == 0) {
      return;
    }
    const char* path =
        record->args != nullptr ? static_cast<const char*>(record->args[0]) : nullptr;
    if (path == nullptr || !NamesCacheFile(path)) {
      return;
    }
    PlatformAtomicStore(&g_state.cacheFileSeen, 1);
  }

  OcTimeDate start = KvLoadTime(&g_state.windowStart);
  int32_t elapsed = OcTimeDifference(&now, &start);
  if (!OpenWindowIfOver(now, &elapsed)) {
    return;
  }
  if (PlatformAtomicLoad(&g_state.surveyBusy) != 0) {
    return;
  }
  if (PlatformCompareExchange(&g_state.surveyBusy, 1, 0) != 0) {
    return;
  }
  // Past the first seconds of a window a failed survey waits out the
  // back-off; the all-zero lastFailure of a fresh start lies far enough back.
  if (elapsed > KV_START_GRACE) {
    OcTimeDate failure = KvLoadTime(&g_state.lastFailure);
    int32_t since = OcTimeDifference(&now, &failure);
    if (since <= KV_FAILURE_BACKOFF) {
      PlatformAtomicStore(&g_state.surveyBusy, 0);
      return;
    }
  }
  if (PlatformCompareExchange(&g_state.surveyRunning, 1, 0) != 0) {
    // The survey of the previous window is still running: leave the new
    // window's survey to a later notification.
    PlatformAtomicStore(&g_state.surveyBusy, 0);
    return;
  }
  RunSurvey(now);
  PlatformAtomicStore(&g_state.surveyRunning, 0);
}

// Any other notification is none of the library's business: it is ignored.
// The first of each number is logged (once the paths are fixed, so that
// there is a log), for whoever wonders why the client sends it; later ones
// are not, since a client may send one on every operation. The numbers are
// remembered in a few fixed slots: past KV_UNHANDLED_SLOTS different numbers
// the rest go unlogged rather than take memory on this path.
void IgnoreNotification(uint16_t id, OcTimeDate now) {
  if (PlatformAtomicLoad(&g_state.pathsState) != KV_PATHS_FIXED && !EnsurePathsFixed(now)) {
    return;
  }
  const int32_t mark = static_cast<int32_t>(id) + 1;
  for (int slot = 0; slot < KV_UNHANDLED_SLOTS; ++slot) {
    volatile int32_t* seen = &g_state.unhandledSeen[slot];
    int32_t found = PlatformAtomicLoad(seen);
    if (found == 0) {
      found = PlatformCompareExchange(seen, mark, 0);
      if (found == 0) {
        LogMessage("Notification %u is not one the library handles; it is ignored.",
                   static_cast<unsigned>(id));
        return;
      }
    }
    if (found == mark) {
      return;
    }
  }
}

}  // namespace

extern "C" OcStatus OC_CALL OnNotification(OcNotificationRecord* record) {
  if (PlatformAtomicLoad(&g_state.terminating) != 0) {
    return KV_NOTIFICATION_RESULT;
  }
  OcTimeDate now;
  OcCurrentTime(&now);
  if (record == nullptr) {
    return KV_NOTIFICATION_RESULT;
  }
  switch (record->id) {
    case OC_NOTIFY_DATABASE_OPEN: ServeDatabaseOpen(record, now); break;
    case OC_NOTIFY_CLIENT_READY: ServeClientReady(now); break;
    default: IgnoreNotification(record->id, now); break;
  }
  return KV_NOTIFICATION_RESULT;
}

extern "C" OcStatus OC_CALL OnTerminate(OcNotificationRecord* record) {
  (void)record;
  LogMessage("Ostra is terminating.");
  PlatformAtomicStore(&g_state.terminating, 1);
  return 0;
}
