// Atomics, yielding, lower-casing and local time on Windows.
#include <windows.h>

#include <time.h>

#include "platform/platform.h"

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

int PlatformLocalTimeNow(struct tm* outLocal) {
  if (outLocal == NULL) return 0;
  time_t now = time(NULL);
  if (now == (time_t)-1) return 0;
  // The result lands in the caller's record, not in the runtime's shared one.
  return localtime_s(outLocal, &now) == 0 ? 1 : 0;
}

}  // extern "C"
