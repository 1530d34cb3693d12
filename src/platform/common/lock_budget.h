// The time key writes may spend waiting for other writers' locks, shared by
// the writes of one survey: about two seconds in all, so that no other
// process, by holding a lock, can keep the client's thread for longer than
// that however many keys the survey writes. Once a wait has run out, the
// budget is spent, and every later write until the next survey tries its
// lock once and fails at once when it is held. The clock is the caller's (a
// monotonic count of milliseconds, which may wrap).
#ifndef KOLVANE1_PLATFORM_COMMON_LOCK_BUDGET_H
#define KOLVANE1_PLATFORM_COMMON_LOCK_BUDGET_H

#include <stdint.h>

#define PLATFORM_LOCK_BUDGET_MS 2000u

// Milliseconds spent waiting since the budget last started; both builds'
// compilers give these builtins, atomic also on 32-bit x86.
extern uint32_t g_platformLockWaited;

static inline void PlatformLockBudgetStart(void) {
  __atomic_store_n(&g_platformLockWaited, 0u, __ATOMIC_RELAXED);
}

// What is left of the budget, in milliseconds: how long the next wait may be.
static inline uint32_t PlatformLockBudgetLeft(void) {
  const uint32_t waited = __atomic_load_n(&g_platformLockWaited, __ATOMIC_RELAXED);
  return waited >= PLATFORM_LOCK_BUDGET_MS ? 0 : PLATFORM_LOCK_BUDGET_MS - waited;
}

// Charges a wait of `milliseconds`; a wait that ran out spends the rest.
static inline void PlatformLockBudgetCharge(uint32_t milliseconds, int ranOut) {
  if (ranOut) milliseconds = PLATFORM_LOCK_BUDGET_MS;
  if (milliseconds > PLATFORM_LOCK_BUDGET_MS) milliseconds = PLATFORM_LOCK_BUDGET_MS;
  __atomic_add_fetch(&g_platformLockWaited, milliseconds, __ATOMIC_RELAXED);
}

#endif  // KOLVANE1_PLATFORM_COMMON_LOCK_BUDGET_H
