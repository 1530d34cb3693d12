// Formatting on Windows, through the system's msvcrt.
#include "platform/common/format.h"

#include <stdio.h>

extern "C" {

int PlatformFormatV(char* buffer, size_t capacity, const char* format, va_list arguments) {
  if (buffer == NULL || capacity == 0) return -1;
  // The runtime returns -1 for a text that does not fit and leaves a text of
  // exactly `capacity` bytes unterminated; both come back here as cut.
  int length = _vsnprintf(buffer, capacity, format, arguments);
  if (length < 0 || (size_t)length >= capacity) {
    buffer[capacity - 1] = '\0';
    return capacity > 0x7FFFFFFF ? 0x7FFFFFFF : (int)capacity;
  }
  return length;
}

int PlatformFormat(char* buffer, size_t capacity, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = PlatformFormatV(buffer, capacity, format, arguments);
  va_end(arguments);
  return length;
}

}  // extern "C"
