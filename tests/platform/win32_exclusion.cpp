// The Windows key writer's exclusion under Wine: a writer stopped while it
// holds the writers' lock, and a squatter of the name the writers once took
// turns by. A plain program; it prints each failed check and exits non-zero.
//
//   platform_win32_exclusion FOLDER (a Windows path)
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/common/fault_hook.h"
#include "platform/platform.h"
#include "support/check.h"
#include "support/support.h"

namespace {

const char kBefore[] = "[MailReplication]\r\nMailServer=old\r\n";

double Seconds() { return GetTickCount() / 1000.0; }

// Holds the writers' lock of `path` from a handle of its own, as a writer
// stopped mid-write does.
HANDLE HoldWriterLock(const std::string& path) {
  HANDLE held = CreateFileA((path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  if (held == INVALID_HANDLE_VALUE ||
      !LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    fprintf(stderr, "cannot hold the writers' lock of %s (error %lu)\n", path.c_str(),
            GetLastError());
    ++g_failures;
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return INVALID_HANDLE_VALUE;
  }
  return held;
}

// A writer stopped while it holds the lock: the next write fails after the
// wait, changes nothing and says so (it once went ahead without the lock and
// reported success); the survey's later writes fail at once; a write that
// finds the lock free goes through; a new survey waits again.
void StuckWriter(const std::string& folder) {
  const std::string path = folder + "\\stuck.ini";
  support::WriteWholeFile(path, kBefore);
  PlatformStartLockBudget();
  CHECK(PlatformWriteProfileString("MailReplication", "Made", "lock file", path.c_str()) == 1);
  std::string start;
  CHECK(support::ReadWholeFile(path, &start));
  HANDLE held = HoldWriterLock(path);
  if (held == INVALID_HANDLE_VALUE) return;

  PlatformStartLockBudget();
  const double started = Seconds();
  CHECK(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()) == 0);
  const double first = Seconds() - started;
  CHECK(first >= 1.9 && first < 3.5);
  for (int key = 0; key < 8; ++key) {
    CHECK(PlatformWriteProfileString("MailReplication", ("K" + std::to_string(key)).c_str(), "v",
                                     path.c_str()) == 0);
  }
  const double rest = Seconds() - started - first;
  CHECK(rest < 0.5);
  std::string now;
  CHECK(support::ReadWholeFile(path, &now) && now == start);

  CloseHandle(held);
  CHECK(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()) == 1);
  held = HoldWriterLock(path);
  if (held == INVALID_HANDLE_VALUE) return;
  PlatformStartLockBudget();
  const double again = Seconds();
  CHECK(PlatformWriteProfileString("MailReplication", "MailServer", "newer", path.c_str()) == 0);
  CHECK(Seconds() - again >= 1.9);
  CloseHandle(held);
  PlatformStartLockBudget();
  printf("stuck writer: first write failed after %.2f s, the 8 after it in %.2f s\n", first, rest);
}

// The name writers of one file once took turns by: a machine-wide mutex
// named after the folder's identity and the file's name, which any process
// could make and hold first.
std::string OldMutexName(const std::string& folder, const char* file) {
  HANDLE handle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  BY_HANDLE_FILE_INFORMATION info;
  memset(&info, 0, sizeof info);
  if (handle != INVALID_HANDLE_VALUE) {
    GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
  }
  DWORD hash = 2166136261u;
  for (const char* c = file; *c != '\0'; ++c) {
    hash = (hash ^ (unsigned char)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c)) * 16777619u;
  }
  char name[96];
  snprintf(name, sizeof name, "Global\\Kolvane1_Profile_%08lX_%08lX%08lX_%08lX",
           (unsigned long)info.dwVolumeSerialNumber, (unsigned long)info.nFileIndexHigh,
           (unsigned long)info.nFileIndexLow, (unsigned long)hash);
  return name;
}

struct Squatter {
  std::string name;
  HANDLE taken;
  HANDLE done;
};

DWORD WINAPI Squat(LPVOID context) {
  Squatter* squatter = static_cast<Squatter*>(context);
  HANDLE mutex = CreateMutexA(NULL, TRUE, squatter->name.c_str());
  SetEvent(squatter->taken);
  WaitForSingleObject(squatter->done, INFINITE);
  if (mutex != NULL) CloseHandle(mutex);
  return 0;
}

// A process that holds the old mutex first stalls nothing now: every write
// goes through at once (it once made each write wait 2 s and then go ahead
// unguarded).
void OldNameSquatter(const std::string& folder) {
  const std::string path = folder + "\\squatted.ini";
  support::WriteWholeFile(path, kBefore);
  Squatter squatter = {OldMutexName(folder, "squatted.ini"), CreateEventA(NULL, TRUE, FALSE, NULL),
                       CreateEventA(NULL, TRUE, FALSE, NULL)};
  HANDLE thread = CreateThread(NULL, 0, Squat, &squatter, 0, NULL);
  WaitForSingleObject(squatter.taken, INFINITE);
  PlatformStartLockBudget();
  const double started = Seconds();
  for (int key = 0; key < 9; ++key) {
    CHECK(PlatformWriteProfileString("MailReplication", ("K" + std::to_string(key)).c_str(), "v",
                                     path.c_str()) == 1);
  }
  const double took = Seconds() - started;
  CHECK(took < 1.0);
  SetEvent(squatter.done);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  std::string now;
  CHECK(support::ReadWholeFile(path, &now) && now.find("K8=v") != std::string::npos);
  printf("old name squatted: 9 keys written in %.2f s\n", took);
}

// What a write does when the writers' lock cannot be had the usual way,
// each a decision: a file system that offers no locks is written without (it
// cannot exclude writers at all, as administration.md says); a lock call
// that fails otherwise, or a lock file that cannot be opened, fails the
// write and leaves the file as it was; a lock file that cannot be made where
// the folder refuses new files leaves the status file's own lock to exclude
// the writers, and the write goes on.
void LockFaults(const std::string& folder) {
  struct Case {
    const char* name;
    const char* call;  // refused for the whole write; null: the first call fails
    DWORD error;
    bool written;
  };
  const Case kCases[] = {
      {"no locks on the file system", "LockFileEx", ERROR_NOT_SUPPORTED, true},
      {"lock refused otherwise", "LockFileEx", ERROR_ACCESS_DENIED, false},
      {"lock file cannot be opened", nullptr, ERROR_SHARING_VIOLATION, false},
      {"lock file cannot be made", nullptr, ERROR_ACCESS_DENIED, true},
  };
  int number = 0;
  for (const Case& c : kCases) {
    // A file of its own each, so that the lock file is opened again.
    const std::string path = folder + "\\fault" + std::to_string(number++) + ".ini";
    support::WriteWholeFile(path, kBefore);
    PlatformStartLockBudget();
    PlatformFaultArm(c.call != nullptr ? 0 : 1, c.error);
    if (c.call != nullptr) PlatformFaultRefuse(c.call, c.error);
    const int result =
        PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str());
    const char* hit = PlatformFaultFiredCall();
    PlatformFaultDisarm();
    std::string now;
    support::ReadWholeFile(path, &now);
    const bool changed = now != kBefore;
    if ((result != 0) != c.written || changed != c.written ||
        (c.call == nullptr && (hit == nullptr || strcmp(hit, "CreateFileW") != 0))) {
      fprintf(stderr, "%s: write %d, the file %s, the fault hit %s\n", c.name, result,
              changed ? "changed" : "as it was", hit != nullptr ? hit : "nothing");
      ++g_failures;
    }
  }
  printf("lock faults: %d cases\n", number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER (a Windows path)\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  CreateDirectoryA(folder.c_str(), NULL);
  StuckWriter(folder);
  OldNameSquatter(folder);
  LockFaults(folder);
  if (g_failures != 0) {
    fprintf(stderr, "%d checks failed\n", g_failures);
    return 1;
  }
  return 0;
}
