// The one call each system's format.cpp provides to the shared formatter
// (common/format.cpp): format into `buffer` (capacity > 0) and return the
// text's length, at least `capacity` when it did not fit, or a negative
// number on an error. The buffer's end is the shared formatter's business.
#ifndef KOLVANE1_PLATFORM_COMMON_FORMAT_SYSTEM_H
#define KOLVANE1_PLATFORM_COMMON_FORMAT_SYSTEM_H

#include <stdarg.h>
#include <stddef.h>

#include "platform/common/format.h"

int PlatformSystemFormatV(char* buffer, size_t capacity, const char* format, va_list arguments)
    KV_PRINTF_FORMAT(3, 0);

#endif  // KOLVANE1_PLATFORM_COMMON_FORMAT_SYSTEM_H
