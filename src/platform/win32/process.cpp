// The process on Windows: the name of its main image.
#include <windows.h>

#include <psapi.h>

#include "platform/platform.h"

extern "C" {

size_t PlatformMainImageName(char* buffer, size_t capacity) {
  if (buffer == NULL || capacity == 0) return 0;
  buffer[0] = '\0';
  // The first module the process reports is its main image.
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return 0;
  DWORD limit = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)capacity;
  DWORD length = GetModuleBaseNameA(GetCurrentProcess(), modules[0], buffer, limit);
  if (length == 0 || length >= limit) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[length] = '\0';
  return length;
}

const char* PlatformClientImageName(void) { return "ostracl.exe"; }

}  // extern "C"
