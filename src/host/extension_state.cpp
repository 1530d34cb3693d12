#include "host/extension_state.h"

// Static storage: every field is zero when the library is loaded.
ExtensionState g_state;
