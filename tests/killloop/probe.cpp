// One write of the status file, as the next client's first would be: it
// removes a key that is not there, so the file stays as it is, but the
// writer first clears the temporary files that killed writers left.
//
// With --own-leftovers it first lays down two temporary files named with
// its own process id, as an earlier process that had the same id would have
// left them: OWN_STALE, made two minutes before this process started, and
// OWN_FRESH, made now, as a write of this process under way would be.
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/time.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `name` beside the status file, last written (and, on Windows, made)
// `ageSeconds` ago.
bool Plant(const std::string& folder, const char* hex, int ageSeconds) {
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = (unsigned long)getpid();
#endif
  char name[64];
  std::snprintf(name, sizeof name, ".kolvane1-%lu-%s.tmp", pid, hex);
  const std::string path = folder + name;
#ifdef _WIN32
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  WriteFile(file, "[MailReplication]\r\nhalf", 23, &put, NULL);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER at;
  at.LowPart = now.dwLowDateTime;
  at.HighPart = now.dwHighDateTime;
  at.QuadPart -= (ULONGLONG)ageSeconds * 10000000u;
  FILETIME stamp = {at.LowPart, at.HighPart};
  const bool ok = SetFileTime(file, &stamp, &stamp, &stamp) != 0;
  CloseHandle(file);
  return ok;
#else
  FILE* f = std::fopen(path.c_str(), "wx");
  if (f == NULL) return false;
  std::fputs("[MailReplication]\nhalf", f);
  if (std::fclose(f) != 0) return false;
  struct timeval now;
  gettimeofday(&now, NULL);
  struct timeval times[2] = {{now.tv_sec - ageSeconds, 0}, {now.tv_sec - ageSeconds, 0}};
  return utimes(path.c_str(), times) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc == 3 && std::strcmp(argv[1], "--own-leftovers") == 0;
  if (argc != 2 && !own) {
    std::fprintf(stderr, "usage: %s [--own-leftovers] STATUSFILE\n", argv[0]);
    return 2;
  }
  const char* status = argv[argc - 1];
  if (own) {
    const std::string folder = FolderOf(status);
    if (!Plant(folder, "0000000000005a1e", 120) || !Plant(folder, "00000000000f7e54", 0)) {
      std::fprintf(stderr, "cannot lay down the leftovers beside %s\n", status);
      return 2;
    }
  }
  return PlatformWriteProfileString("MailReplication", "KillLoopProbe", nullptr, status) ? 0 : 1;
}
