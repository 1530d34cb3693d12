// One write of the status file, as the next client's first would be: it
// removes a key that is not there, so the file stays as it is, but the
// writer first clears the temporary files that killed writers left.
#include <cstdio>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATUSFILE\n", argv[0]);
    return 2;
  }
  return PlatformWriteProfileString("MailReplication", "KillLoopProbe", nullptr, argv[1]) ? 0 : 1;
}
