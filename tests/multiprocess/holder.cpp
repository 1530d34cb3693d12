// Holds the presence object's name as some other program would, through the
// platform layer, until RELEASE exists. Writes READY once it holds it.
//
//   presence_holder READY RELEASE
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
  if (argc != 3) {
    fprintf(stderr, "usage: presence_holder READY RELEASE\n");
    return 2;
  }
  int existed = 0;
  PlatformHandle held = PlatformCreatePresence(KV_PRESENCE_NAME, &existed);
  if (held == nullptr || existed != 0) {
    fprintf(stderr, "presence_holder: could not create the presence object\n");
    return 1;
  }
  FILE* ready = fopen(argv[1], "wb");
  if (ready == nullptr) return 1;
  fclose(ready);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(argv[2]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PlatformCloseHandle(held);
  return 0;
}

// The platform layer's unload hook calls into the extension; this program
// holds nothing of the extension's.
extern "C" void ExtensionUnload(void) {}
