// Profile (INI) files on Windows: the system's own reader and writer.
#include <windows.h>

#include "platform/platform.h"
#include "platform/profile_rules.h"

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (path == NULL || !ProfileArgumentsAcceptable(section, key, value)) return 0;
  return WritePrivateProfileStringA(section, key, value, path) ? 1 : 0;
}

uint32_t PlatformReadProfileSection(const char* section, char* buffer, uint32_t capacity,
                                    const char* path) {
  if (buffer == NULL || capacity == 0) return 0;
  if (section == NULL || path == NULL) {
    buffer[0] = '\0';
    if (capacity > 1) buffer[1] = '\0';
    return 0;
  }
  return (uint32_t)GetPrivateProfileSectionA(section, buffer, capacity, path);
}

}  // extern "C"
