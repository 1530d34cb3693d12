// Writes KEY = 1, 2, ... COUNT into a status file, one write after another,
// as a serving process writes its keys; for two_writers.py. Exits 1 at the
// first write that reports failure.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEY COUNT STATUSFILE\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  for (int i = 1; i <= count; ++i) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", i);
    if (!PlatformWriteProfileString("MailReplication", argv[1], value, argv[3])) {
      std::fprintf(stderr, "%s: write %d of %s failed\n", argv[0], i, argv[1]);
      return 1;
    }
  }
  return 0;
}
