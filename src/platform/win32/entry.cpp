// The library's unload hook on Windows: DllMain.
//
// A file of its own, so that programs linking the static library do not pull
// in a DllMain or the extension's ExtensionUnload with it.
#include <windows.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_DETACH) ExtensionUnload();
  // Loading never fails on this library's account.
  return TRUE;
}
