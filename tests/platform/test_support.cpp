#include "test_support.h"

#include <ctype.h>
#include <unistd.h>

#include "platform/platform.h"

int g_unloadSignalFd = -1;

// The extension's unload hook, as the test program's stand-in for src/host.
extern "C" void ExtensionUnload(void) {
  if (g_unloadSignalFd >= 0) {
    ssize_t ignored = write(g_unloadSignalFd, "U", 1);
    (void)ignored;
  }
}

std::string CaseName(const char* description) {
  std::string name;
  for (const char* p = description; *p; ++p) {
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}
