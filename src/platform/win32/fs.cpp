// Files on Windows: the diagnostic log's append, attributes and the Windows
// directory.
#include <windows.h>

#include <string.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

extern "C" {

namespace {

// Copies `text` into `out` with every line feed as CR LF, as a text-mode
// stream writes it; returns the bytes it takes (counted also when `out` is
// null).
size_t PutText(const char* text, char* out) {
  size_t length = 0;
  for (; *text != '\0'; ++text) {
    if (*text == '\n') {
      if (out != NULL) out[length] = '\r';
      ++length;
    }
    if (out != NULL) out[length] = *text;
    ++length;
  }
  return length;
}

const DWORD kLogLockOffsetHigh = 0x7fffffff;

int LockLogBriefly(HANDLE file) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.OffsetHigh = kLogLockOffsetHigh;
    if (g_win32Calls.LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                &at)) {
      return 1;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return 0;
    Sleep(attempt < 4 ? 0 : 2);
  }
  return 0;
}

// Cuts the log at `path` back to `length` bytes, through a handle of its own
// (the append handle may not set the file's end).
void CutBack(const WCHAR* path, DWORD length) {
  HANDLE file = g_win32Calls.CreateFileW(path, GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  if (g_win32Calls.SetFilePointer(file, (LONG)length, NULL, FILE_BEGIN) !=
          INVALID_SET_FILE_POINTER ||
      GetLastError() == NO_ERROR) {
    g_win32Calls.SetEndOfFile(file);
  }
  CloseHandle(file);
}

// Appends the line whole, or not at all. A write that comes up short (a
// disk filling up) is finished with the rest of the line; when the rest
// cannot be written either, the piece already written is cut off again, so
// that the log never keeps a cut line and no later line runs on from one.
// The cut is made only when the piece is all the file grew by since the
// line began: a line another process appended meanwhile would go with it,
// and is kept (the cut piece then stays, reported as not written). A log
// whose size cannot be learnt is appended to all the same, as before, but
// a cut line in it stays. Returns 1 when the line is in the file.
int AppendWhole(HANDLE file, const WCHAR* path, const char* line, size_t length) {
  BY_HANDLE_FILE_INFORMATION before;
  const int sized = g_win32Calls.QueryFileFacts(file, &before) && before.nFileSizeHigh == 0;
  size_t written = 0;
  while (written < length) {
    DWORD put = 0;
    if (!g_win32Calls.WriteFile(file, line + written, (DWORD)(length - written), &put, NULL) ||
        put == 0) {
      break;
    }
    written += put;
  }
  if (written == length) return 1;
  BY_HANDLE_FILE_INFORMATION after;
  if (written > 0 && sized && g_win32Calls.QueryFileFacts(file, &after) &&
      after.nFileSizeHigh == 0 && after.nFileSizeLow == before.nFileSizeLow + written) {
    CutBack(path, before.nFileSizeLow);
  }
  return 0;
}

}  // namespace

int PlatformAppendLogLine(const char* path, const char* stamp, const char* message) {
  if (path == NULL || path[0] == '\0') return 0;
  if (stamp == NULL) stamp = "";
  if (message == NULL) message = "";
  // Opened through the system so that readers, other writers and deletion
  // are all shared, by the wide call, so that a log in a folder near the
  // path limit is written as well.
  WCHAR wide[WIN32_PATH_CAPACITY];
  if (Win32WidePath(path, wide) == 0) return 0;
  HANDLE file = g_win32Calls.CreateFileW(wide, FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  // Only a disk file is a log. A pipe (under Wine, a FIFO of the host file
  // system opens as one) takes writes only until its buffer is full and then
  // blocks this thread with the log mutex held; a character device is no
  // place for the log either.
  if (g_win32Calls.GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return 0;
  }
  // The line goes in one write, which the system appends at the end of the
  // file whole, so that no writer of another process lands inside it. A
  // lock on a byte far past any text keeps writers of other machines (other
  // Wine servers) off while it goes in: their system appends at the size it
  // last knew, and would write over the line. The lock is tried for a few
  // milliseconds only: any program that may open the log could hold it, and
  // the log must not hold up the client; without it the line goes in as it
  // did before there was a lock.
  const int locked = LockLogBriefly(file);
  const size_t length = PutText(stamp, NULL) + 2 + PutText(message, NULL) + 2;
  char local[1024];
  char* line =
      length <= sizeof local ? local : static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length));
  int written = 0;
  if (line != NULL) {
    size_t at = PutText(stamp, line);
    line[at++] = ' ';
    line[at++] = ' ';
    at += PutText(message, line + at);
    line[at++] = '\r';
    line[at++] = '\n';
    written = AppendWhole(file, wide, line, at);
    if (line != local) HeapFree(GetProcessHeap(), 0, line);
  }
  if (locked) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.OffsetHigh = kLogLockOffsetHigh;
    UnlockFileEx(file, 0, 1, 0, &at);
  }
  CloseHandle(file);
  return written;
}

uint32_t PlatformFileAttributes(const char* path) {
  WCHAR wide[WIN32_PATH_CAPACITY];
  if (path == NULL || Win32WidePath(path, wide) == 0) return PLATFORM_INVALID_ATTRIBUTES;
  return (uint32_t)g_win32Calls.GetFileAttributesW(wide);
}

uint32_t PlatformSystemDirectory(char* buffer, uint32_t capacity) {
  if (buffer == NULL || capacity == 0) return 0;
  UINT length = GetWindowsDirectoryA(buffer, capacity);
  // Too small a buffer makes it return the size it would need instead.
  if (length == 0 || length >= capacity) {
    buffer[0] = '\0';
    return 0;
  }
  return length;
}

}  // extern "C"
