// One write and one read of a status file through this build's platform
// layer, for hostile.py: prints "write R" and "read N TEXT". With --hold the
// file is first opened as another program might hold it open (Windows: for
// reading and writing, without delete sharing), and kept open meanwhile.
// With --log LOGFILE (for long_paths.py) a log line is appended first and
// "log R" printed before the rest; with --count-system, "system W R" after it,
// the writes and reads handed to the system's own profile functions. With
// --without-by-handle (Windows) the writer goes the way of the systems before
// Windows Vista, which lack the by-handle file information call.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/common/fault_hook.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  bool countSystem = false;
  if (argc > 1 && std::strcmp(argv[1], "--count-system") == 0) {
    countSystem = true;
    ++argv;
    --argc;
  }
  bool withoutByHandle = false;
  if (argc > 1 && std::strcmp(argv[1], "--without-by-handle") == 0) {
    withoutByHandle = true;
    ++argv;
    --argc;
  }
  const char* log = nullptr;
  if (argc == 4 && std::strcmp(argv[1], "--log") == 0) {
    log = argv[2];
    argv += 2;
    argc -= 2;
  }
  const bool hold = argc == 3 && std::strcmp(argv[1], "--hold") == 0;
  if (argc != 2 && !hold) {
    std::fprintf(stderr,
                 "usage: %s [--count-system] [--without-by-handle] [--log LOGFILE] [--hold] "
                 "STATUSFILE\n",
                 argv[0]);
    return 2;
  }
  if (log != nullptr) {
    std::printf("log %d\n", PlatformAppendLogLine(log, "20250101 000000", "a line") ? 1 : 0);
  }
  const char* path = argv[argc - 1];
#ifdef _WIN32
  if (withoutByHandle || countSystem) PlatformFaultArm(0, 0);
  if (withoutByHandle) {
    PlatformFaultRefuse("SetFileInformationByHandle", ERROR_CALL_NOT_IMPLEMENTED);
  }
  HANDLE held = INVALID_HANDLE_VALUE;
  if (hold) {
    held = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "%s: cannot hold %s open\n", argv[0], path);
      return 2;
    }
  }
#else
  if (withoutByHandle) {
    std::fprintf(stderr, "%s: --without-by-handle is for Windows\n", argv[0]);
    return 2;
  }
  if (hold) {
    std::fprintf(stderr, "%s: --hold is for Windows\n", argv[0]);
    return 2;
  }
#endif
  int written = PlatformWriteProfileString("MailReplication", "MailServer", "new", path);
  std::printf("write %d\n", written != 0 ? 1 : 0);
  std::fflush(stdout);
  char buffer[256];
  uint32_t length = PlatformReadProfileSection("MailReplication", buffer, sizeof buffer, path);
  std::string shown;
  for (uint32_t i = 0; i < length; ++i) shown += buffer[i] == '\0' ? '|' : buffer[i];
  std::printf("read %u %s\n", length, shown.c_str());
  if (countSystem) {
    // How often the write and the read were handed to the system's own
    // profile functions: "system WRITES READS".
#ifdef _WIN32
    std::printf("system %u %u\n", (unsigned)PlatformFaultCallsOf("WritePrivateProfileStringA"),
                (unsigned)PlatformFaultCallsOf("GetPrivateProfileSectionA"));
#else
    std::printf("system 0 0\n");
#endif
  }
#ifdef _WIN32
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
#endif
  return 0;
}
