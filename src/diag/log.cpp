// One line per message, appended under the session's log mutex so that
// writers in several threads and processes never interleave. The file is
// open only for the one write: between messages other programs may read,
// rename or delete it, and a deleted log is created afresh.
#include "diag/log.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "diag/line_breaks.h"
#include "platform/common/format.h"
#include "platform/platform.h"
#include "state/extension_state.h"

namespace {

KV_PRINTF_FORMAT(2, 0) void WriteLine(const char* path, const char* format, va_list arguments) {
  if (path == nullptr || path[0] == '\0') {
    return;
  }
  // Stamped before the wait: a writer that waited may follow a later stamp.
  char stamp[KV_LOG_STAMP_CAPACITY];
  stamp[0] = '\0';
  struct tm local;
  if (PlatformLocalTimeNow(&local) == 1 &&
      strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local) == 0) {
    stamp[0] = '\0';
  }

  char message[KV_LOG_MESSAGE_CAPACITY];
  message[0] = '\0';
  if (PlatformFormatV(message, sizeof message, format, arguments) < 0) {
    message[0] = '\0';
  }
  // Some C runtimes leave a cut text unterminated.
  message[sizeof message - 1] = '\0';
  // Names, paths and error texts come from the client, its servers and the
  // user's files: a line break among them would let them add a line that
  // readers of the log take for one of ours.
  BlankLineBreaks(message);

  PlatformHandle mutex = g_state.logMutex;
  if (mutex != nullptr) {
    PlatformWaitMutex(mutex);
  }
  // A log that cannot be opened loses the message; nobody is told.
  (void)PlatformAppendLogLine(path, stamp, message);
  if (mutex != nullptr) {
    PlatformReleaseMutex(mutex);
  }
}

}  // namespace

void LogMessage(const char* format, ...) {
  // The path is read only once it has been published.
  if (PlatformAtomicLoad(&g_state.pathsState) != KV_PATHS_FIXED) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  WriteLine(g_state.logPath, format, arguments);
  va_end(arguments);
}

void LogMessageTo(const char* path, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLine(path, format, arguments);
  va_end(arguments);
}
