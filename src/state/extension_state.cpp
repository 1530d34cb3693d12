#include "state/extension_state.h"

#include <string.h>

// Static storage: every field is zero when the library is loaded.
ExtensionState g_state;

void ResetExtensionState(void) {
  if (g_state.logMutex != NULL) PlatformCloseHandle(g_state.logMutex);
  if (g_state.presenceEvent != NULL) PlatformCloseHandle(g_state.presenceEvent);
  memset(static_cast<void*>(&g_state), 0, sizeof g_state);
}
