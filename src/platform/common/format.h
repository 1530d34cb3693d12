// Formatting text into a buffer, with the C runtime of the system.
//
// On Windows this is the system's msvcrt, present in every client process,
// rather than the far larger formatter of the toolchain's static runtime.
// That formatter knows fewer conversions, so format strings are checked
// against its rules at compile time (KV_PRINTF_FORMAT names the dialect of
// the build), which reject %z, %j and %t. The check lets %ll and %a
// through, which not every msvcrt knows; %I64 is the form they all read.
// A direct call of snprintf and its kin in the Windows build would bring
// the toolchain's formatter back into the DLL.
#ifndef KOLVANE1_PLATFORM_COMMON_FORMAT_H
#define KOLVANE1_PLATFORM_COMMON_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#if defined(__GNUC__) && defined(_WIN32)
#define KV_PRINTF_FORMAT(f, a) __attribute__((format(ms_printf, f, a)))
#elif defined(__GNUC__)
#define KV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define KV_PRINTF_FORMAT(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Writes the formatted text into `buffer` (capacity bytes, terminator
// included; capacity > 0) and returns its length. A text that does not fit
// is cut to capacity - 1 bytes, still terminated, and the return is at least
// `capacity`. Negative when the C library reports an error, with the buffer
// empty; msvcrt tells an error from a cut text by no sign, so on Windows
// both read as a cut.
int PlatformFormatV(char* buffer, size_t capacity, const char* format, va_list arguments)
    KV_PRINTF_FORMAT(3, 0);
int PlatformFormat(char* buffer, size_t capacity, const char* format, ...) KV_PRINTF_FORMAT(3, 4);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_PLATFORM_COMMON_FORMAT_H
