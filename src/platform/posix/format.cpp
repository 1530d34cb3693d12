// Formatting on POSIX, through the C library.
#include "platform/common/format.h"

#include <stdio.h>

extern "C" {

int PlatformFormatV(char* buffer, size_t capacity, const char* format, va_list arguments) {
  if (buffer == NULL || capacity == 0) return -1;
  // The length is that of the whole text, even when cut: "hello" into 4 bytes stores "hel" and
  // returns 5, so capacity or more means truncation.
  int length = vsnprintf(buffer, capacity, format, arguments);
  // Callers still get a terminated string; the capacity check guarantees this byte.
  if (length < 0) buffer[0] = '\0';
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
