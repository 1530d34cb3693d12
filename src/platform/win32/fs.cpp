// Files on Windows: the diagnostic log's append, attributes and the Windows
// directory.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

extern "C" {

int PlatformAppendLogLine(const char* path, const char* stamp, const char* message) {
  if (path == NULL || path[0] == '\0') return 0;
  // Opened through the system so that readers, other writers and deletion
  // are all shared (the runtime's share modes leave deletion out), then
  // handed to the runtime for text-mode appends with CRLF line ends.
  // By the wide call, so that a log in a folder near the path limit is
  // written as well.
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
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return 0;
  }
  int descriptor = _open_osfhandle((intptr_t)file, _O_APPEND | _O_TEXT);
  if (descriptor == -1) {
    CloseHandle(file);
    return 0;
  }
  FILE* stream = _fdopen(descriptor, "at");
  if (stream == NULL) {
    _close(descriptor);
    return 0;
  }
  // Written piece by piece: no formatter is needed for a fixed layout.
  fputs(stamp != NULL ? stamp : "", stream);
  fputs("  ", stream);
  fputs(message != NULL ? message : "", stream);
  fputc('\n', stream);
  fclose(stream);
  return 1;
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
