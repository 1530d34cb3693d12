#include "statusfile/status_file.h"

#include <string.h>

#include "platform/platform.h"
#include "state/extension_state.h"

void BlankLineBreaks(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      *p = ' ';
    }
  }
}

void CopyWithoutLineBreaks(const char* text, char* out, size_t capacity) {
  if (capacity == 0) {
    return;
  }
  size_t i = 0;
  for (; i + 1 < capacity && text[i] != '\0'; ++i) {
    out[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
  }
  out[i] = '\0';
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
