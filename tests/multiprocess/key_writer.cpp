// One writer of a status file shared with another: writes the keys
// <NAME>0 .. <NAME><COUNT-1> one by one, each also into the key both
// writers write, and exits with the number of writes that failed. For
// two_machines.py, which runs two of them, each under a Wine server of its
// own, on one folder.
//
//   key_writer NAME COUNT STATUSFILE
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s NAME COUNT STATUSFILE\n", argv[0]);
    return 100;
  }
  const std::string name = argv[1];
  const int count = atoi(argv[2]);
  int failed = 0;
  for (int key = 0; key < count; ++key) {
    // Each key a survey of its own: a wait for the other writer never
    // spends the next key's share.
    PlatformStartLockBudget();
    const std::string value = name + std::to_string(key) + std::string((size_t)(key % 7) * 9, 'v');
    if (!PlatformWriteProfileString("MailReplication", (name + std::to_string(key)).c_str(),
                                    value.c_str(), argv[3])) {
      fprintf(stderr, "%s: key %d not written\n", name.c_str(), key);
      ++failed;
    }
    if (!PlatformWriteProfileString("MailReplication", "Shared", value.c_str(), argv[3])) {
      fprintf(stderr, "%s: the shared key not written after key %d\n", name.c_str(), key);
      ++failed;
    }
  }
  printf("%s: %d of %d writes failed\n", name.c_str(), failed, 2 * count);
  return failed > 99 ? 99 : failed;
}
