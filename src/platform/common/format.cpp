// The formatter's rules, the same on every system: a text that does not fit
// is cut and terminated, an error leaves the buffer empty. The system's
// format.cpp makes only the one call to its C runtime.
#include "platform/common/format.h"

#include "platform/common/format_system.h"

extern "C" {

int PlatformFormatV(char* buffer, size_t capacity, const char* format, va_list arguments) {
  if (buffer == NULL || capacity == 0) return -1;
  const int length = PlatformSystemFormatV(buffer, capacity, format, arguments);
  if (length < 0) {
    buffer[0] = '\0';
  } else if ((size_t)length >= capacity) {
    buffer[capacity - 1] = '\0';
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
