// Atomics, yielding, lower-casing and local time on Windows.
#include <windows.h>

#include <string.h>
#include <time.h>

#include "platform/platform.h"
#include "platform/win32/syscalls.h"

// The Interlocked calls below work on LONG and LONGLONG, so the pointer casts hold only while the
// sizes match.
static_assert(sizeof(LONG) == sizeof(int32_t), "LONG must be 32 bits");
static_assert(sizeof(LONGLONG) == sizeof(uint64_t), "LONGLONG must be 64 bits");

extern "C" {

int32_t PlatformCompareExchange(volatile int32_t* target, int32_t exchange, int32_t comparand) {
  return (int32_t)InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(target), exchange,
                                             comparand);
}

void PlatformAtomicStore(volatile int32_t* target, int32_t value) {
  InterlockedExchange(reinterpret_cast<volatile LONG*>(target), value);
}

void PlatformAtomicStore64(volatile uint64_t* target, uint64_t value) {
  volatile LONGLONG* word = reinterpret_cast<volatile LONGLONG*>(target);
  // Swapping 0 for 0 never changes the value, yet reads all 64 bits at once, even in a 32-bit
  // process.
  LONGLONG seen = InterlockedCompareExchange64(word, 0, 0);
  for (;;) {
    // Stores only if the word still equals seen: with seen 5 and another thread's 7 in place, it
    // returns 7 and the next round compares against 7.
    LONGLONG before = InterlockedCompareExchange64(word, (LONGLONG)value, seen);
    if (before == seen) return;
    seen = before;
  }
}

void PlatformYield(void) { SwitchToThread(); }

void PlatformLowerCase(char* text) {
  // Folds in place, so the text must be writable and null-terminated.
  if (text != NULL) CharLowerA(text);
}

// The system's own 64-bit clock and time-zone rules, not the runtime's
// time(): with this build's flags its time_t is 32 bits and runs out in
// January 2038, after which every log line would lose its stamp. Each call
// here is in Windows 2000. The local time is that of the zone's rule for the
// date itself (summer time or not), as the C runtime's would be.
int PlatformLocalTimeNow(struct tm* outLocal) {
  if (outLocal == NULL) return 0;
  FILETIME now;
  g_win32Calls.GetSystemTimeAsFileTime(&now);
  SYSTEMTIME universal, local;
  if (!FileTimeToSystemTime(&now, &universal) ||
      !SystemTimeToTzSpecificLocalTime(NULL, &universal, &local)) {
    return 0;
  }
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = local.wYear;
  const int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month = local.wMonth >= 1 && local.wMonth <= 12 ? local.wMonth - 1 : 0;
  memset(outLocal, 0, sizeof *outLocal);
  outLocal->tm_year = year - 1900;
  outLocal->tm_mon = month;
  outLocal->tm_mday = local.wDay;
  outLocal->tm_hour = local.wHour;
  outLocal->tm_min = local.wMinute;
  outLocal->tm_sec = local.wSecond;
  outLocal->tm_wday = local.wDayOfWeek;
  outLocal->tm_yday = kDaysBefore[month] + local.wDay - 1 + (leap && month > 1 ? 1 : 0);
  outLocal->tm_isdst = -1;
  return 1;
}

}  // extern "C"
