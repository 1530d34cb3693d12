// Profile (INI) files on Windows: the system's section reader, and a key
// writer of our own that keeps the status file whole.
//
// The system's own writer rewrites the file in place, so a process killed
// in the middle of it leaves a short or empty file. Ours edits the text by
// the same portable rules as the POSIX build and replaces the file whole
// (replace.cpp). Where a replacement would lose something the file has
// (further hard links, another owner, access rights of its own), where it
// is a link to the file to write, or where a reader keeps it in use, the
// text is written where it is, still so that a kill leaves the old text or
// the new (in_place.cpp). A UTF-16 file is edited through its 8-bit form and
// written back in UTF-16 with its mark (new_text.cpp). The system's writer,
// which cuts the file first, writes nothing: a file past the size this writer
// reads, one that cannot be read, or a new text that cannot be written (a
// full disk) fails the write and leaves the file as it was. A read-only file
// is refused, as the system's writer refuses it.
#include <windows.h>

#include <string.h>

#include "platform/common/format.h"
#include "platform/platform.h"
#include "platform/common/profile_rules.h"
#include "platform/common/profile_text.h"
#include "platform/win32/internal.h"

namespace {

// Where a lock is held: one byte far past any text, so that readers, whose
// reads a lock over the text itself would fail, never meet it.
const DWORD kLockOffsetHigh = 0x7fffffff;
// A lock held for longer than any write takes belongs to a writer that is
// stuck; the survey goes on without it rather than stall.
const DWORD kLockWaitMilliseconds = 2000;

// How a key gets into the file.
enum Route { kReplace, kCreate, kInPlace, kRefuse };

// The file as the writer found it: its text and its open handle (for the
// replacement's checks), or why it is not read.
struct Found {
  Win32Text text;
  HANDLE file;
  DWORD attributes;
  Win32Security security;
};

Route Examine(const WCHAR* path, Found* out) {
  out->file = INVALID_HANDLE_VALUE;
  out->security.descriptor = NULL;
  out->text.data = out->text.local;
  out->text.length = 0;
  out->text.heap = 0;
  DWORD attributes = g_win32Calls.GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    // A folder that is not there: no writer can make the file.
    if (error == ERROR_PATH_NOT_FOUND) return kRefuse;
    if (error == ERROR_FILE_NOT_FOUND) {
      // Missing, or a link that names nothing: following it would create a
      // file wherever it points, and replacing it would lose it.
      WIN32_FIND_DATAW entry;
      HANDLE search = g_win32Calls.FindFirstFileW(path, &entry);
      if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return kRefuse;
      }
      return GetLastError() == ERROR_FILE_NOT_FOUND ? kCreate : kRefuse;
    }
    // Something that has no file attributes (under Wine, a FIFO or a
    // socket): opening it tells what it is.
    attributes = 0;
  }
  // A read-only file is refused, as Windows refuses it (Wine run as root
  // would write it all the same).
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return kRefuse;
  out->attributes = attributes;
  HANDLE file = g_win32Calls.CreateFileW(path, GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  // A file that cannot be read (held open by a program that shares no
  // reading, an I/O error) cannot be edited: the system's writer, which
  // would cut it first and then meet the same fault, is not asked either.
  if (file == INVALID_HANDLE_VALUE) return kRefuse;
  BY_HANDLE_FILE_INFORMATION info;
  Route route = kReplace;
  // A pipe or device where the file should be would block the read, and the
  // system's writer with it.
  if (g_win32Calls.GetFileType(file) != FILE_TYPE_DISK) {
    route = kRefuse;
  } else if (!g_win32Calls.QueryFileFacts(file, &info)) {
    route = kRefuse;
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > WIN32_MAX_TEXT_BYTES) {
    // Larger than this writer reads: refused, the file as it was. The
    // system's writer, which took such files once, leaves them cut short
    // or empty when it is killed.
    route = kRefuse;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || Win32IsHostLink(file, path) ||
             info.nNumberOfLinks > 1 || !Win32FetchSecurity(file, &out->security) ||
             out->security.owner == NULL || Win32CurrentUser() == NULL ||
             !EqualSid(out->security.owner, Win32CurrentUser())) {
    // A replacement would put a plain file in place of the link, part the
    // file from its other links, or make it ours. The system's writer
    // follows a link to the file it names and writes that; so do we.
    route = kInPlace;
  } else if (!Win32ReadText(file, info.nFileSizeLow, &out->text)) {
    route = kRefuse;
  }
  if (route == kReplace) {
    out->file = file;
  } else {
    CloseHandle(file);
  }
  return route;
}

}  // namespace

int Win32ReadText(HANDLE file, DWORD size, Win32Text* out) {
  out->data = out->local;
  out->length = 0;
  out->heap = 0;
  if (size > sizeof out->local) {
    out->data = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (out->data == NULL) {
      out->data = out->local;
      return 0;
    }
    out->heap = 1;
  }
  while (out->length < size) {
    DWORD got = 0;
    if (!g_win32Calls.ReadFile(file, out->data + out->length, size - out->length, &got, NULL)) {
      return 0;
    }
    if (got == 0) break;
    out->length += got;
  }
  return 1;
}

void Win32ReleaseText(Win32Text* text) {
  if (text->heap) HeapFree(GetProcessHeap(), 0, text->data);
  text->heap = 0;
  text->data = text->local;
}

int Win32PlanEdit(const char* data, size_t length, const char* section, const char* key,
                  const char* value, ProfileEdit* edit) {
  const int encoding = ProfileTextEncoding(data, length);
  if (encoding == PROFILE_TEXT_UTF16) return -1;
  if (ProfilePlanEdit(data, length, section, key, value, edit) == 0) return 0;
  // A file without line ends takes the system's CR LF for the lines this
  // write adds.
  const size_t start = encoding == PROFILE_TEXT_UTF8_MARK ? 3 : 0;
  const char* rest = data + start;
  const size_t restLength = length - start;
  if (memchr(rest, '\n', restLength) == NULL && memchr(rest, '\r', restLength) == NULL) {
    edit->lineEnd = "\r\n";
    if (edit->keyLineEnd != NULL) edit->keyLineEnd = "\r\n";
  }
  return 1;
}

int Win32NamesFile(const WCHAR* path, HANDLE file) {
  BY_HANDLE_FILE_INFORMATION mine, named;
  if (!g_win32Calls.QueryFileFacts(file, &mine)) return 0;
  HANDLE other = g_win32Calls.CreateFileW(path, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (other == INVALID_HANDLE_VALUE) return 0;
  int same = g_win32Calls.QueryFileFacts(other, &named) &&
             mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
             mine.nFileIndexHigh == named.nFileIndexHigh &&
             mine.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(other);
  return same;
}

int Win32LockFile(HANDLE file) {
  for (DWORD waited = 0;; waited += 5) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.OffsetHigh = kLockOffsetHigh;
    if (g_win32Calls.LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                &at)) {
      return 1;
    }
    // Only another writer's lock is waited for; a file system without locks
    // is written without.
    if (GetLastError() != ERROR_LOCK_VIOLATION || waited >= kLockWaitMilliseconds) return 0;
    Sleep(5);
  }
}

void Win32UnlockFile(HANDLE file) {
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(file, 0, 1, 0, &at);
}

namespace {

// Writers of one status file in several processes of this machine take
// turns by a mutex named after the file's folder (by its identity, so that
// every spelling of the path finds the same one) and name. A lock on the
// file itself cannot do it for a replacement: a writer waiting on it holds
// the file open, and an open file cannot be renamed over. The mutex of the
// last path written is kept, as the status path does not change.
const WCHAR* g_mutexPath;
WCHAR g_mutexPathText[WIN32_PATH_CAPACITY];
HANDLE g_mutex;
volatile LONG g_mutexBusy;

HANDLE OpenWriterMutex(const WCHAR* path) {
  const size_t folderLength = Win32FolderLength(path);
  WCHAR folder[WIN32_PATH_CAPACITY];
  memcpy(folder, path, folderLength * sizeof(WCHAR));
  folder[folderLength] = L'\0';
  if (folderLength == 0) {
    folder[0] = L'.';
    folder[1] = L'\0';
  }
  HANDLE handle = g_win32Calls.CreateFileW(folder, FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (handle == INVALID_HANDLE_VALUE) return NULL;
  BY_HANDLE_FILE_INFORMATION info;
  const int known = g_win32Calls.GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!known) return NULL;
  // The file name, ignoring case as the file system does.
  DWORD hash = 2166136261u;
  for (const WCHAR* c = path + folderLength; *c != L'\0'; ++c) {
    WCHAR lower = (*c >= L'A' && *c <= L'Z') ? (WCHAR)(*c + 32) : *c;
    hash = (hash ^ lower) * 16777619u;
  }
  char name[96];
  PlatformFormat(name, sizeof name, "Global\\Kolvane1_Profile_%08lX_%08lX%08lX_%08lX",
                 (unsigned long)info.dwVolumeSerialNumber, (unsigned long)info.nFileIndexHigh,
                 (unsigned long)info.nFileIndexLow, (unsigned long)hash);
  return CreateMutexA(NULL, FALSE, name);
}

// Returns the mutex, held, or null when none can be had (the write goes on
// without it).
HANDLE TakeWriterMutex(const WCHAR* path) {
  while (InterlockedExchange(&g_mutexBusy, 1) != 0) SwitchToThread();
  if (g_mutexPath == NULL || wcscmp(g_mutexPath, path) != 0) {
    if (g_mutex != NULL) CloseHandle(g_mutex);
    g_mutex = OpenWriterMutex(path);
    g_mutexPath = NULL;
    if (g_mutex != NULL && wcslen(path) < WIN32_PATH_CAPACITY) {
      memcpy(g_mutexPathText, path, (wcslen(path) + 1) * sizeof(WCHAR));
      g_mutexPath = g_mutexPathText;
    }
  }
  HANDLE mutex = g_mutex;
  // A writer that died holding it leaves it abandoned: ours now.
  if (mutex != NULL) {
    DWORD waited = WaitForSingleObject(mutex, kLockWaitMilliseconds);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) mutex = NULL;
  }
  if (mutex == NULL) InterlockedExchange(&g_mutexBusy, 0);
  return mutex;
}

void GiveWriterMutex(HANDLE mutex) {
  if (mutex == NULL) return;
  ReleaseMutex(mutex);
  InterlockedExchange(&g_mutexBusy, 0);
}

}  // namespace

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (path == NULL || path[0] == '\0' || !ProfileArgumentsAcceptable(section, key, value)) return 0;
  WCHAR wide[WIN32_PATH_CAPACITY];
  // A path that does not convert is one no call could open.
  if (Win32WidePath(path, wide) == 0) return 0;
  Win32RemoveStaleTemporaries(wide);
  Found* found = static_cast<Found*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Found)));
  if (found == NULL) return 0;
  HANDLE mutex = TakeWriterMutex(wide);
  int result = 0;
  // A journal that cannot be settled leaves the file in doubt: refused.
  const int settled = Win32SettleJournal(wide);
  Route route = Examine(wide, found);
  if (!settled) route = kRefuse;
  Win32NewText fresh;
  int plan = 1;
  if (route == kReplace || route == kCreate) {
    plan = Win32PlanNewText(&found->text, section, key, value, &fresh);
    if (plan < 0) route = kRefuse;
  }
  if ((route != kReplace || plan == 0) && found->file != INVALID_HANDLE_VALUE) {
    CloseHandle(found->file);
    found->file = INVALID_HANDLE_VALUE;
  }
  if (route == kRefuse) {
    result = 0;
  } else if (route == kInPlace) {
    result = Win32WriteInPlace(wide, section, key, value);
  } else if (plan == 0) {
    result = 1;
  } else {
    Win32Replaced replaced =
        Win32ReplaceWhole(wide, found->file, found->attributes, &found->security, &fresh);
    Win32ReleaseNewText(&fresh);
    result = replaced == WIN32_REPLACED;
    if (replaced == WIN32_IN_PLACE) result = Win32WriteInPlace(wide, section, key, value);
  }
  Win32ReleaseText(&found->text);
  Win32ReleaseSecurity(&found->security);
  GiveWriterMutex(mutex);
  HeapFree(GetProcessHeap(), 0, found);
  return result;
}

uint32_t PlatformReadProfileSection(const char* section, char* buffer, uint32_t capacity,
                                    const char* path) {
  if (buffer == NULL || capacity == 0) return 0;
  if (section == NULL || path == NULL) {
    buffer[0] = '\0';
    if (capacity > 1) buffer[1] = '\0';
    return 0;
  }
  if (strlen(path) <= WIN32_ANSI_PATH_LIMIT) {
    return (uint32_t)g_win32Calls.GetPrivateProfileSectionA(section, buffer, capacity, path);
  }
  // The system's reader takes no longer path; the portable reader, which
  // the differential test holds to the system's answers, reads it by the
  // wide calls.
  buffer[0] = '\0';
  if (capacity > 1) buffer[1] = '\0';
  WCHAR wide[WIN32_PATH_CAPACITY];
  if (Win32WidePath(path, wide) == 0) return 0;
  HANDLE file = g_win32Calls.CreateFileW(wide, GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  uint32_t result = 0;
  BY_HANDLE_FILE_INFORMATION info;
  Win32Text* text = static_cast<Win32Text*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Text)));
  if (text != NULL && g_win32Calls.GetFileType(file) == FILE_TYPE_DISK &&
      g_win32Calls.QueryFileFacts(file, &info) && info.nFileSizeHigh == 0 &&
      info.nFileSizeLow <= WIN32_MAX_TEXT_BYTES && Win32ReadText(file, info.nFileSizeLow, text)) {
    result = ProfileReadSectionText(text->data, text->length, section, buffer, capacity);
  }
  if (text != NULL) {
    Win32ReleaseText(text);
    HeapFree(GetProcessHeap(), 0, text);
  }
  CloseHandle(file);
  return result;
}

}  // extern "C"
