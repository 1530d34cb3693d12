#include "statusfile/status_file.h"

#include <string.h>

#include "diag/line_breaks.h"
#include "diag/log.h"
#include "platform/platform.h"
#include "state/extension_state.h"

void ReportUnwrittenKey(int written, const char* key) {
  if (!written) {
    LogMessage("Status file key %s could not be written.", key);
  }
}

int WriteStatusKey(const char* key, const char* value) {
  const char* path = g_state.statusFilePath;
  if (path[0] == '\0') {
    return 0;
  }
  if (value == NULL || strpbrk(value, "\r\n") == NULL) {
    return PlatformWriteProfileString(KV_STATUS_SECTION, key, value, path) != 0 ? 1 : 0;
  }
  char blanked[KV_STATUS_VALUE_CAPACITY];
  if (strlen(value) >= sizeof blanked) {
    // Cutting the value would write a wrong fact and writing it whole would
    // let it add lines to the file; leave the key as it was.
    return 0;
  }
  CopyWithoutLineBreaks(value, blanked, sizeof blanked);
  return PlatformWriteProfileString(KV_STATUS_SECTION, key, blanked, path) != 0 ? 1 : 0;
}

void RecordKey(const char* key, const char* value, const char* what) {
  int written = WriteStatusKey(key, value);
  LogMessage("%s set to \"%s\".", what, value != NULL ? value : "");
  ReportUnwrittenKey(written, key);
}

void RecordNumericKey(const char* key, const char* value, const char* what) {
  int written = WriteStatusKey(key, value);
  LogMessage("%s set to %s.", what, value);
  ReportUnwrittenKey(written, key);
}
