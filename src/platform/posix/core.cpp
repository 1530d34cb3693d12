// Atomics, yielding, lower-casing and local time on POSIX.
#include <sched.h>
#include <time.h>

#include "platform/platform.h"
#include "platform/posix/syscalls.h"

extern "C" {

int32_t PlatformCompareExchange(volatile int32_t* target, int32_t exchange, int32_t comparand) {
  int32_t expected = comparand;
  __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  // On failure the builtin stores the value it found into `expected`; on
  // success that value was `comparand`, which `expected` still holds.
  return expected;
}

void PlatformAtomicStore(volatile int32_t* target, int32_t value) {
  __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}

void PlatformAtomicStore64(volatile uint64_t* target, uint64_t value) {
  __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}

void PlatformYield(void) { SysSchedYield(); }

// The POSIX build treats paths and names as bytes in the C locale: only the
// ASCII letters have a lower case.
void PlatformLowerCase(char* text) {
  if (text == NULL) return;
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = (char)(*text - 'A' + 'a');
  }
}

int PlatformLocalTimeNow(struct tm* outLocal) {
  if (outLocal == NULL) return 0;
  time_t now = time(NULL);
  if (now == (time_t)-1) return 0;
  return localtime_r(&now, outLocal) != NULL ? 1 : 0;
}

}  // extern "C"
