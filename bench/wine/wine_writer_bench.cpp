// One key write into a status file of a survey's size, three ways, side by
// side in one run and interleaved round by round: the DLL's writer
// (PlatformWriteProfileString), the system's writer (WritePrivateProfileStringA)
// and a floor of the plain calls a crash-safe replacement cannot do without
// (CreateFile of a new file, WriteFile, FlushFileBuffers, MoveFileEx). Prints
// the median of each, the ratios, and the work each did: after every round
// the file holds the value that round wrote, and the bytes of a file are
// counted, or the program stops with an error.
//
// usage: bench_wine_writer FOLDER [ROUNDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/support.h"

namespace {

const char kText[] =
    "[MailReplication]\r\nMailServer=Mail01/Acme\r\nLastReplication=202503070900\r\n"
    "LocalMailFile=mail\\jdoe.oxf\r\nUsingLocalReplica=1\r\nLastReplicationCheck=%s\r\n"
    "ClusterServers=Mail02/Acme;Mail03/Acme\r\nTemplateName=StdMail\r\n"
    "TemplateVersion=9.0.1\r\nTemplateBuildDate=01.06.2025 12:00:00\r\n";

double Now() {
  static LARGE_INTEGER frequency;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER tick;
  QueryPerformanceCounter(&tick);
  return (double)tick.QuadPart * 1e6 / (double)frequency.QuadPart;
}

void Lay(const std::string& path, const char* stamp) {
  char text[1024];
  int length = _snprintf(text, sizeof text, kText, stamp);
  support::WriteWholeFile(path, std::string(text, (size_t)length));
}

[[noreturn]] void Stop(const std::string& what) {
  fprintf(stderr, "bench_wine_writer: %s\n", what.c_str());
  exit(1);
}

// The floor: the new text written whole to a new file, flushed, renamed over.
bool Floor(const std::string& path, const std::string& temporary, const char* text, DWORD length) {
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  bool ok = WriteFile(file, text, length, &put, NULL) && put == length && FlushFileBuffers(file);
  CloseHandle(file);
  return ok && MoveFileExA(temporary.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FOLDER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int rounds = argc > 2 ? atoi(argv[2]) : 300;
  CreateDirectoryA(folder.c_str(), NULL);
  const std::string ours = folder + "\\ours.ini";
  const std::string system = folder + "\\system.ini";
  const std::string floor = folder + "\\floor.ini";
  const std::string temporary = folder + "\\floor.tmp";
  Lay(ours, "202503100900");
  Lay(system, "202503100900");
  Lay(floor, "202503100900");
  std::vector<double> times[3];
  size_t bytes[3] = {0, 0, 0};
  for (int round = 0; round < rounds; ++round) {
    char stamp[16];
    _snprintf(stamp, sizeof stamp, "2025%08d", 3100900 + round % 2);
    char text[1024];
    const int length = _snprintf(text, sizeof text, kText, stamp);
    const std::string line = std::string("LastReplicationCheck=") + stamp + "\r\n";
    // Each round in another order, so that none always runs first.
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      double start = Now();
      bool done;
      if (which == 0) {
        done = PlatformWriteProfileString("MailReplication", "LastReplicationCheck", stamp,
                                          ours.c_str()) != 0;
      } else if (which == 1) {
        done = WritePrivateProfileStringA("MailReplication", "LastReplicationCheck", stamp,
                                          system.c_str()) != 0;
      } else {
        done = Floor(floor, temporary, text, (DWORD)length);
      }
      times[which].push_back(Now() - start);
      const std::string& path = which == 0 ? ours : which == 1 ? system : floor;
      const std::string now = support::ReadWholeFile(path);
      if (!done || now.find(line) == std::string::npos) {
        Stop(path + ": the round's value is not in the file");
      }
      bytes[which] += now.size();
    }
  }
  const char* names[3] = {"the DLL's writer", "the system's writer",
                          "floor (new file, write, flush, rename)"};
  double medians[3];
  for (int i = 0; i < 3; ++i) {
    medians[i] = Median(times[i]);
    printf("%-40s median %8.1f us   %d key writes, %lu bytes in the files after them\n", names[i],
           medians[i], rounds, (unsigned long)bytes[i]);
  }
  printf("the DLL's writer / floor: %.2fx (aim: at most 1.5x)\n", medians[0] / medians[2]);
  printf("the DLL's writer / the system's writer: %.2fx\n", medians[0] / medians[1]);
  DeleteFileA(ours.c_str());
  DeleteFileA(system.c_str());
  DeleteFileA(floor.c_str());
  return 0;
}
