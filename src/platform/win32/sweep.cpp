// The temporary files of writers killed half-way: removed by the next
// writer, when they are ours by name and user and no live write owns them.
#include <windows.h>

#include <string.h>

#include "platform/common/journal.h"
#include "platform/common/temporary_name.h"
#include "platform/win32/internal.h"

namespace {

// A temporary file this old is a leftover whatever its process id says.
const ULONGLONG kStaleHundredNanoseconds = 5ull * 60 * 10000000;

// Whether the process that wrote a temporary file at `written` has ended: no
// process has its id, or the one that has it now started later.
int ProcessGone(DWORD pid, const FILETIME& written) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == NULL) return GetLastError() == ERROR_INVALID_PARAMETER;
  int gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  FILETIME created, exited, kernel, user;
  if (!gone && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    gone = CompareFileTime(&created, &written) > 0;
  }
  CloseHandle(process);
  return gone;
}

// The file names the search finds are ASCII when they are ours.
int NarrowName(const WCHAR* wide, char* out, size_t capacity) {
  size_t i = 0;
  for (; wide[i] != L'\0'; ++i) {
    if (i + 1 >= capacity || wide[i] > 0x7f) return 0;
    out[i] = (char)wide[i];
  }
  out[i] = '\0';
  return 1;
}

}  // namespace

volatile LONG g_win32SweepDone;
volatile LONG g_win32JournalSeen;

namespace {

// Whether the folder holds a journal of an in-place write (common/
// journal.h): a writer killed in the middle of one, before this process
// began. A folder that cannot be searched may hold one all the same.
LONG FolderHasJournal(const WCHAR* path, size_t folderLength) {
  static const WCHAR kJournals[] = L"*" PROFILE_JOURNAL_SUFFIX_WIDE;
  WCHAR pattern[WIN32_PATH_CAPACITY];
  if (folderLength + sizeof kJournals / sizeof kJournals[0] > WIN32_PATH_CAPACITY) return 1;
  memcpy(pattern, path, folderLength * sizeof(WCHAR));
  memcpy(pattern + folderLength, kJournals, sizeof kJournals);
  WIN32_FIND_DATAW found;
  HANDLE search = g_win32Calls.FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  FindClose(search);
  return 1;
}

}  // namespace

void Win32RemoveStaleTemporaries(const WCHAR* path) {
  if (InterlockedExchange(&g_win32SweepDone, 1) != 0) return;
  const size_t folderLength = Win32FolderLength(path);
  // Looked for once, with the leftovers: every write then settles the
  // journal it finds, until one finds none.
  InterlockedExchange(&g_win32JournalSeen, FolderHasJournal(path, folderLength));
  static const WCHAR kPattern[] = L".kolvane1-*.tmp";
  const size_t patternLength = sizeof kPattern / sizeof kPattern[0];
  WCHAR pattern[WIN32_PATH_CAPACITY];
  if (folderLength + patternLength > WIN32_PATH_CAPACITY) return;
  memcpy(pattern, path, folderLength * sizeof(WCHAR));
  memcpy(pattern + folderLength, kPattern, sizeof kPattern);
  PSID user = Win32CurrentUser();
  if (user == NULL) return;
  WIN32_FIND_DATAW found;
  HANDLE search = g_win32Calls.FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME nowTime;
  GetSystemTimeAsFileTime(&nowTime);
  const ULONGLONG now = ((ULONGLONG)nowTime.dwHighDateTime << 32) | nowTime.dwLowDateTime;
  do {
    uint32_t pid;
    char name[MAX_PATH];
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    if (!NarrowName(found.cFileName, name, sizeof name) || !ProfileIsTemporaryName(name, &pid)) {
      continue;
    }
    const ULONGLONG written = ((ULONGLONG)found.ftLastWriteTime.dwHighDateTime << 32) |
                              found.ftLastWriteTime.dwLowDateTime;
    const int old = now > written && now - written >= kStaleHundredNanoseconds;
    if (!old && (pid == 0 || !ProcessGone(pid, found.ftCreationTime))) continue;
    const size_t nameLength = wcslen(found.cFileName);
    WCHAR full[WIN32_PATH_CAPACITY];
    if (folderLength + nameLength + 1 > WIN32_PATH_CAPACITY) continue;
    memcpy(full, path, folderLength * sizeof(WCHAR));
    memcpy(full + folderLength, found.cFileName, (nameLength + 1) * sizeof(WCHAR));
    // The owner is asked of the file itself, opened without following a
    // link, so that what is checked is what is removed.
    HANDLE file = g_win32Calls.CreateFileW(full, READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) continue;
    // Removing a host link under Wine removes the file it points to.
    const int ours = !Win32IsHostLink(file, full) && Win32OwnedBy(file, user);
    CloseHandle(file);
    if (ours) g_win32Calls.DeleteFileW(full);
  } while (g_win32Calls.FindNextFileW(search, &found));
  FindClose(search);
}
