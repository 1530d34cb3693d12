// Paths for the wide-character calls.
#include <windows.h>

#include <string.h>

#include "platform/win32/internal.h"

namespace {

// The longest name of a temporary file beside the status file:
// ".kolvane1-" + ten digits of process id + "-" + 16 hex digits + ".tmp".
const size_t kTemporaryNameRoom = 41;

}  // namespace

size_t Win32WidePath(const char* path, WCHAR* out) {
  WCHAR given[WIN32_PATH_CAPACITY];
  int converted = MultiByteToWideChar(CP_ACP, 0, path, -1, given, WIN32_PATH_CAPACITY);
  if (converted <= 1) return 0;
  size_t length = (size_t)converted - 1;
  // A path whose temporary file would still be within the plain calls'
  // limit goes as given, read exactly as the ANSI calls read it. From there
  // on, the long form, decided on the status path so that the file and its
  // temporary take the same road.
  const int alreadyLong = length >= 4 && given[0] == L'\\' && given[1] == L'\\' &&
                          given[2] == L'?' && given[3] == L'\\';
  if (length + kTemporaryNameRoom <= WIN32_ANSI_PATH_LIMIT || alreadyLong) {
    memcpy(out, given, (length + 1) * sizeof(WCHAR));
    return length;
  }
  // The long form takes the path literally: no relative parts, no forward
  // slashes. The full path resolves them first, as the plain calls would.
  WCHAR full[WIN32_PATH_CAPACITY];
  DWORD fullLength = GetFullPathNameW(given, WIN32_PATH_CAPACITY, full, NULL);
  if (fullLength == 0 || fullLength >= WIN32_PATH_CAPACITY) return 0;
  const int shared = full[0] == L'\\' && full[1] == L'\\';
  const WCHAR* prefix = shared ? L"\\\\?\\UNC" : L"\\\\?\\";
  const size_t prefixLength = shared ? 7 : 4;
  const WCHAR* rest = shared ? full + 1 : full;
  const size_t restLength = shared ? fullLength - 1 : fullLength;
  if (prefixLength + restLength + 1 > WIN32_PATH_CAPACITY) return 0;
  memcpy(out, prefix, prefixLength * sizeof(WCHAR));
  memcpy(out + prefixLength, rest, (restLength + 1) * sizeof(WCHAR));
  return prefixLength + restLength;
}

size_t Win32FolderLength(const WCHAR* path) {
  size_t length = wcslen(path);
  while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/' &&
         path[length - 1] != L':') {
    --length;
  }
  return length;
}

namespace {

struct IoStatusRecord {
  union {
    LONG status;
    PVOID pointer;
  };
  ULONG_PTR information;
};
typedef LONG(WINAPI* QueryCall)(HANDLE, IoStatusRecord*, PVOID, ULONG, int);
enum { kFileNameInformation = 9 };

// Under Wine only: its ntdll says which version it is.
QueryCall WineNameQuery() {
  static QueryCall call;
  static volatile LONG looked;
  if (!looked) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL) {
      call = reinterpret_cast<QueryCall>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
    }
    InterlockedExchange(&looked, 1);
  }
  return call;
}

WCHAR Lower(WCHAR c) { return c >= L'A' && c <= L'Z' ? (WCHAR)(c + 32) : c; }

}  // namespace

int Win32IsHostLink(HANDLE file, const WCHAR* path) {
  QueryCall query = WineNameQuery();
  if (query == NULL) return 0;
  struct {
    ULONG length;
    WCHAR name[WIN32_PATH_CAPACITY];
  } info;
  IoStatusRecord status;
  if (query(file, &status, &info, sizeof info, kFileNameInformation) < 0) return 0;
  const size_t nameLength = info.length / sizeof(WCHAR);
  WCHAR full[WIN32_PATH_CAPACITY];
  DWORD fullLength = GetFullPathNameW(path, WIN32_PATH_CAPACITY, full, NULL);
  if (fullLength == 0 || fullLength >= WIN32_PATH_CAPACITY) return 0;
  // The name is the path on its drive: the full path must end with it.
  if (nameLength == 0 || nameLength > fullLength) return 1;
  const WCHAR* tail = full + fullLength - nameLength;
  for (size_t i = 0; i < nameLength; ++i) {
    if (Lower(tail[i]) != Lower(info.name[i])) return 1;
  }
  return 0;
}
