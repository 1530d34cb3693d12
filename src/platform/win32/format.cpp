// Formatting on Windows, through the system's msvcrt.
#include <stdio.h>

#include "platform/common/format_system.h"

int PlatformSystemFormatV(char* buffer, size_t capacity, const char* format, va_list arguments) {
  // The runtime returns -1 for a text that does not fit and leaves a text of
  // exactly `capacity` bytes unterminated: both are a cut text, whose length
  // it does not tell. It has no other failure to report.
  const int length = _vsnprintf(buffer, capacity, format, arguments);
  if (length < 0 || (size_t)length >= capacity) {
    return capacity > 0x7FFFFFFF ? 0x7FFFFFFF : (int)capacity;
  }
  return length;
}
