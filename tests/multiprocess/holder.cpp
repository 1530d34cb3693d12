// Holds a named object as some other program would, through the platform
// layer, until RELEASE exists. Writes READY once it holds it.
//
//   presence_holder presence READY RELEASE    the presence object's name
//   presence_holder mutex READY RELEASE       the log mutex, owned
#include <stdio.h>

#include <chrono>
#include <thread>

#include "host/entry.h"
#include "platform/platform.h"

namespace {

bool Exists(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: presence_holder presence|mutex READY RELEASE\n");
    return 2;
  }
  bool mutex = argv[1][0] == 'm';
  PlatformHandle held = nullptr;
  if (mutex) {
    held = PlatformCreateSessionMutex(KV_LOG_MUTEX_NAME);
    if (held == nullptr) {
      fprintf(stderr, "presence_holder: could not create the log mutex\n");
      return 1;
    }
    PlatformWaitMutex(held);
  } else {
    int existed = 0;
    held = PlatformCreatePresence(KV_PRESENCE_NAME, &existed);
    if (held == nullptr || existed != 0) {
      fprintf(stderr, "presence_holder: could not create the presence object\n");
      return 1;
    }
  }
  FILE* ready = fopen(argv[2], "wb");
  if (ready == nullptr) return 1;
  fclose(ready);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(argv[3]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mutex) {
    PlatformReleaseMutex(held);
  } else {
    PlatformCloseHandle(held);
  }
  return 0;
}

// The platform layer's unload hook calls into the extension; this program
// holds nothing of the extension's.
extern "C" void ExtensionUnload(void) {}
