// One writer of a status file and a log shared with another: writes the
// keys <NAME>0 .. <NAME><COUNT-1> one by one, each also into the key both
// writers write, appends 40 log lines per key ("<NAME> key K line L"), and
// exits with the number of writes and appends that failed. For
// two_machines.py, which runs two of them, each under a Wine server of its
// own, on one folder.
//
//   key_writer NAME COUNT STATUSFILE LOGFILE
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/platform.h"

const int kLinesPerKey = 40;

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s NAME COUNT STATUSFILE LOGFILE\n", argv[0]);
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
    for (int line = 0; line < kLinesPerKey; ++line) {
      const std::string message =
          name + " key " + std::to_string(key) + " line " + std::to_string(line);
      if (!PlatformAppendLogLine(argv[4], "20270101 000000", message.c_str())) {
        fprintf(stderr, "%s: log line %d of key %d not appended\n", name.c_str(), line, key);
        ++failed;
      }
    }
    if (!PlatformWriteProfileString("MailReplication", "Shared", value.c_str(), argv[3])) {
      fprintf(stderr, "%s: the shared key not written after key %d\n", name.c_str(), key);
      ++failed;
    }
  }
  printf("%s: %d of %d writes and appends failed\n", name.c_str(), failed, (2 + kLinesPerKey) * count);
  return failed > 99 ? 99 : failed;
}
