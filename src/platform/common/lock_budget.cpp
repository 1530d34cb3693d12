// The key writers' shared lock budget (lock_budget.h).
#include "platform/common/lock_budget.h"

#include "platform/platform.h"

uint32_t g_platformLockWaited;

extern "C" void PlatformStartLockBudget(void) { PlatformLockBudgetStart(); }
