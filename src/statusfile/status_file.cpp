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

void RecordKey(StatusKey key, const char* value) {
  const StatusKeyRow& row = kStatusKeys[key];
  int written = WriteStatusKey(row.name, value);
  // A removal shows as "" whatever the key's form: there are no digits.
  if (row.form == KV_DIGITS && value != NULL) {
    LogMessage("%s set to %s.", row.words, value);
  } else {
    LogMessage("%s set to \"%s\".", row.words, value != NULL ? value : "");
  }
  ReportUnwrittenKey(written, row.name);
}
