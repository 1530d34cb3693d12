// Formatting on POSIX, through the C library.
#include <stdio.h>

#include "platform/common/format_system.h"

int PlatformSystemFormatV(char* buffer, size_t capacity, const char* format, va_list arguments) {
  return vsnprintf(buffer, capacity, format, arguments);
}
