// A writer that rewrites one status file key after key without end, so
// that a kill lands in the middle of some write: the values alternate
// between long and short, and a key comes and goes, so that each text is
// longer or shorter than the one before. Used by inplace.py on a file the
// writer must change in place.
#include <cstdio>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATUSFILE\n", argv[0]);
    return 2;
  }
  // The values inplace.py accepts: "m" followed by 0 to 299 'x's.
  for (unsigned round = 0;; ++round) {
    const std::string value = "m" + std::string((round * 97) % 300, 'x');
    if (!PlatformWriteProfileString("MailReplication", "MailServer", value.c_str(), argv[1])) {
      return 1;
    }
    const char* extra = round % 3 == 0 ? nullptr : "present";
    if (!PlatformWriteProfileString("MailReplication", "Extra", extra, argv[1])) return 1;
  }
}
