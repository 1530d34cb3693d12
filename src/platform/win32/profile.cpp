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

#include "platform/common/lock_budget.h"
#include "platform/platform.h"
#include "platform/common/profile_rules.h"
#include "platform/common/profile_text.h"
#include "platform/win32/internal.h"

namespace {

// Where a lock on the status file is held: one byte far past any text, so
// that readers, whose reads a lock over the text itself would fail, never
// meet it.
const DWORD kLockOffsetHigh = 0x7fffffff;

// Locks one byte of the open file at (`offsetHigh`, `offset`), waiting for another
// writer's lock within what is left of the survey's budget (lock_budget.h).
// Returns 1 when locked, 0 when the file system offers no locks (the write
// goes on without: such a share cannot exclude writers at all, as
// administration.md says), -1 when the lock was not to be had in time: the
// write must then fail rather than go ahead unguarded.
int LockByte(HANDLE file, DWORD offset, DWORD offsetHigh) {
  const DWORD allowed = PlatformLockBudgetLeft();
  const DWORD started = GetTickCount();
  for (;;) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = offset;
    at.OffsetHigh = offsetHigh;
    if (g_win32Calls.LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                &at)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return 0;
    const DWORD waited = GetTickCount() - started;
    if (error != ERROR_LOCK_VIOLATION || waited >= allowed) {
      PlatformLockBudgetCharge(waited, 1);
      return -1;
    }
    Sleep(5);
  }
  PlatformLockBudgetCharge(GetTickCount() - started, 0);
  return 1;
}

void UnlockByte(HANDLE file, DWORD offset) {
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = offset;
  UnlockFileEx(file, 0, 1, 0, &at);
}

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

// Set while a write holds the writers' lock file (under g_lockBusy, so one
// write of this process at a time).
int g_guardedByLockFile;

int Win32LockFile(HANDLE file) {
  // The writers exclude each other by the lock file; a lock on the status
  // file's byte can then only be some reader's, which must not stall the
  // write.
  if (g_guardedByLockFile) return 0;
  return LockByte(file, 0, kLockOffsetHigh);
}

void Win32UnlockFile(HANDLE file) {
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(file, 0, 1, 0, &at);
}

namespace {

// Writers of one status file, in the processes of this machine and of
// others that share the folder, take turns by a lock on the first byte of
// "<file>.lock" beside it, which a network share carries to every machine.
// A lock on the status file itself cannot do it for a replacement (a writer
// waiting on it holds the file open, and an open file cannot be renamed
// over), and any program that may read the file could take it. The lock
// file is made with an access list for its owner alone, so that no other
// user can open it to take the lock first, and it is kept open without
// delete sharing, so that it cannot be removed from under the writers of
// this machine; the status path does not change. A named mutex would not
// reach other machines, and one in the global namespace could be made
// first by any user.
WCHAR g_lockPathText[WIN32_PATH_CAPACITY];
HANDLE g_lockFile = INVALID_HANDLE_VALUE;
volatile LONG g_lockBusy;

enum Guard { kGuardLocked, kGuardNoLocks, kGuardNoFile, kGuardFailed };

// An access list that lets the current user alone use the file, inheriting
// nothing from the folder; false when it cannot be made (the file then takes
// the folder's, as any other new file).
bool OwnerOnly(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor, ACL* list,
               DWORD listBytes) {
  PSID user = Win32CurrentUser();
  if (user == NULL || !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !InitializeAcl(list, listBytes, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !SetSecurityDescriptorDacl(descriptor, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = FALSE;
  return true;
}

HANDLE OpenWriterLock(const WCHAR* lockPath) {
  SECURITY_ATTRIBUTES attributes;
  SECURITY_DESCRIPTOR descriptor;
  DWORD list[32];  // an ACL of one entry for one SID fits in 128 bytes
  const bool owned = OwnerOnly(&attributes, &descriptor, reinterpret_cast<ACL*>(list), sizeof list);
  return g_win32Calls.CreateFileW(lockPath, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, owned ? &attributes : NULL,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Takes the writers' lock of the file at `path`; on any outcome but
// kGuardFailed the caller writes and then calls GiveWriterLock. kGuardNoFile:
// the folder takes no new file (the write can then only go in place, where
// the status file's own byte is locked instead, as before there was a lock
// file). kGuardFailed: the lock is another writer's past the survey's
// budget, or the lock file is there but not ours to open: nothing may be
// written.
Guard TakeWriterLock(const WCHAR* path) {
  while (InterlockedExchange(&g_lockBusy, 1) != 0) SwitchToThread();
  static const WCHAR kSuffix[] = L".lock";
  const size_t length = wcslen(path);
  if (length + sizeof kSuffix / sizeof(WCHAR) > WIN32_PATH_CAPACITY) {
    InterlockedExchange(&g_lockBusy, 0);
    return kGuardFailed;
  }
  WCHAR lockPath[WIN32_PATH_CAPACITY];
  memcpy(lockPath, path, length * sizeof(WCHAR));
  memcpy(lockPath + length, kSuffix, sizeof kSuffix);
  if (g_lockFile == INVALID_HANDLE_VALUE || wcscmp(g_lockPathText, lockPath) != 0) {
    if (g_lockFile != INVALID_HANDLE_VALUE) CloseHandle(g_lockFile);
    g_lockFile = OpenWriterLock(lockPath);
    if (g_lockFile == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      const bool missing = g_win32Calls.GetFileAttributesW(lockPath) == INVALID_FILE_ATTRIBUTES &&
                           GetLastError() == ERROR_FILE_NOT_FOUND;
      g_guardedByLockFile = 0;
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) && missing) {
        return kGuardNoFile;
      }
      InterlockedExchange(&g_lockBusy, 0);
      return kGuardFailed;
    }
    memcpy(g_lockPathText, lockPath, (length + sizeof kSuffix / sizeof(WCHAR)) * sizeof(WCHAR));
  }
  const int locked = LockByte(g_lockFile, 0, 0);
  if (locked < 0) {
    InterlockedExchange(&g_lockBusy, 0);
    return kGuardFailed;
  }
  g_guardedByLockFile = 1;
  return locked > 0 ? kGuardLocked : kGuardNoLocks;
}

void GiveWriterLock(Guard guard) {
  if (guard == kGuardFailed) return;
  if (guard == kGuardLocked) UnlockByte(g_lockFile, 0);
  g_guardedByLockFile = 0;
  InterlockedExchange(&g_lockBusy, 0);
}

}  // namespace

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (path == NULL || path[0] == '\0' || !ProfileArgumentsAcceptable(section, key, value)) return 0;
  WCHAR wide[WIN32_PATH_CAPACITY];
  // A path that does not convert is one no call could open.
  if (Win32WidePath(path, wide) == 0) return 0;
  Found* found = static_cast<Found*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Found)));
  if (found == NULL) return 0;
  const Guard guard = TakeWriterLock(wide);
  if (guard == kGuardFailed) {
    HeapFree(GetProcessHeap(), 0, found);
    return 0;
  }
  // Under the lock, a temporary file in the folder is no live writer's,
  // also of a writer on another machine, whose process id means nothing
  // here: a sweep before the lock removed such a writer's file mid-write.
  Win32RemoveStaleTemporaries(wide);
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
  GiveWriterLock(guard);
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
