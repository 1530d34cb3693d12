// The status file replaced whole: the new text is written to a temporary
// file beside it, flushed, and takes the file's name in one step, so that a
// reader or a process killed at any moment sees the old text or the new.
#include <windows.h>

#include <string.h>

#include "platform/common/profile_text.h"
#include "platform/common/temporary_name.h"
#include "platform/win32/internal.h"

namespace {

// A reader holds the file for a few milliseconds; a rename refused while it
// does is tried again after 1, 2, 4, ... 32 ms, some 63 ms in all, before
// the write goes in place.
const int kRenameAttempts = 7;

// The records of the by-handle information call, laid out as the system
// defines them.
enum {
  kFileBasicInfo = 0,
  kFileRenameInfo = 3,
  kFileDispositionInfo = 4,
};
struct FileBasicRecord {
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  DWORD fileAttributes;
};
struct FileRenameRecord {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};

// An unpredictable suffix, so that no other user can plant a file where the
// temporary file is about to go (CREATE_NEW refuses it in any case).
void RandomSuffix(char* out) {
  static volatile LONG counter;
  LARGE_INTEGER tick;
  QueryPerformanceCounter(&tick);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG mixed = ((ULONGLONG)tick.QuadPart << 20) ^ ((ULONGLONG)now.dwHighDateTime << 32) ^
                    now.dwLowDateTime ^ ((ULONGLONG)GetCurrentThreadId() << 40) ^
                    ((ULONGLONG)InterlockedIncrement(&counter) * 0x9e3779b97f4a7c15ull);
  ProfileTemporarySuffix(mixed, out);
}

// While pending deletion the temporary file goes with its handle, so a
// process killed before the file is put in place leaves nothing behind.
int MarkForDeletion(HANDLE file, BOOLEAN remove) {
  BOOLEAN disposition = remove;
  return g_win32Calls.SetFileInformationByHandle(file, kFileDispositionInfo, &disposition,
                                                 sizeof disposition);
}

int WriteAll(HANDLE file, const ProfilePiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const char* data = pieces[i].data;
    size_t left = pieces[i].length;
    while (left > 0) {
      DWORD chunk = left > 0x40000000u ? 0x40000000u : (DWORD)left;
      DWORD put = 0;
      if (!g_win32Calls.WriteFile(file, data, chunk, &put, NULL)) return 0;
      // A write that puts nothing and reports no error would loop for good:
      // it is a full disk by another name.
      if (put == 0) {
        SetLastError(ERROR_DISK_FULL);
        return 0;
      }
      data += put;
      left -= put;
    }
  }
  return 1;
}

// The attributes a replacement keeps: the ones a user or a program sets.
const DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int CopyAttributes(DWORD attributes, HANDLE temporary, const WCHAR* temporaryPath) {
  if ((attributes & kKeptAttributes) == 0) return 1;
  FileBasicRecord basic;
  memset(&basic, 0, sizeof basic);  // times of 0 stay as they are
  basic.fileAttributes = attributes & kKeptAttributes;
  return g_win32Calls.SetFileInformationByHandle(temporary, kFileBasicInfo, &basic, sizeof basic) ||
         g_win32Calls.SetFileAttributesW(temporaryPath, attributes & kKeptAttributes);
}

// A rename refused because some program has the file open.
int InUse(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

// Renames the open file to `path`, replacing what is there, in one step.
// 0 with ERROR_CALL_NOT_IMPLEMENTED where the system has no such call.
int RenameOpenFile(HANDLE file, const WCHAR* path) {
  const size_t length = wcslen(path);
  if (length >= WIN32_PATH_CAPACITY) return 0;
  const DWORD nameBytes = (DWORD)length * sizeof(WCHAR);
  union {
    FileRenameRecord info;
    char bytes[sizeof(FileRenameRecord) + WIN32_PATH_CAPACITY * sizeof(WCHAR)];
  } rename;
  memset(&rename, 0, sizeof rename);
  rename.info.replaceIfExists = TRUE;
  rename.info.rootDirectory = NULL;
  rename.info.fileNameLength = nameBytes;
  memcpy(rename.info.fileName, path, nameBytes + sizeof(WCHAR));
  return g_win32Calls.SetFileInformationByHandle(file, kFileRenameInfo, &rename,
                                                 (DWORD)(sizeof(FileRenameRecord) + nameBytes));
}

// Makes a fresh temporary file beside `path`, named by the shared rules,
// into `temporary`. Returns its handle, or INVALID_HANDLE_VALUE with
// *outError why.
HANDLE CreateTemporary(const WCHAR* path, WCHAR* temporary, DWORD* outError) {
  const size_t folderLength = Win32FolderLength(path);
  *outError = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char suffix[17];
    char name[64];
    RandomSuffix(suffix);
    const size_t nameLength =
        ProfileTemporaryName((uint32_t)GetCurrentProcessId(), suffix, name, sizeof name);
    if (nameLength == 0 || folderLength + nameLength + 1 > WIN32_PATH_CAPACITY) {
      *outError = ERROR_FILENAME_EXCED_RANGE;
      return INVALID_HANDLE_VALUE;
    }
    memcpy(temporary, path, folderLength * sizeof(WCHAR));
    for (size_t i = 0; i <= nameLength; ++i) temporary[folderLength + i] = (WCHAR)name[i];
    HANDLE file = g_win32Calls.CreateFileW(temporary, GENERIC_WRITE | DELETE | READ_CONTROL, 0,
                                           NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) return file;
    *outError = GetLastError();
    if (*outError != ERROR_FILE_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

// Fills the temporary file and readies it to take the old one's place.
// WIN32_REPLACED when it may be renamed; WIN32_FAILED when the new text
// cannot be written or flushed (a full disk, an I/O error: the system's
// writer would meet the same disk with the old text already cut);
// WIN32_IN_PLACE when it is whole but must not replace the old file.
Win32Replaced FillTemporary(HANDLE file, const WCHAR* temporary, int exists, int marked,
                            DWORD attributes, const Win32Security* security,
                            const Win32NewText* text) {
  // On disk before it is put in place, or a crash could leave an empty file
  // under the old name.
  if (!WriteAll(file, text->pieces, text->count) || !g_win32Calls.FlushFileBuffers(file)) {
    return WIN32_FAILED;
  }
  // Access rights of the file's own would not come through a replacement
  // (copying them is not exact everywhere: under Wine it widens the Unix
  // permissions); nor would attributes that cannot be set.
  if (exists &&
      (!CopyAttributes(attributes, file, temporary) || !Win32SameAccess(security, file))) {
    return WIN32_IN_PLACE;
  }
  // Renamed while still pending deletion, the new file would vanish with
  // its handle; written where it is instead.
  if (marked && !MarkForDeletion(file, FALSE)) return WIN32_IN_PLACE;
  return WIN32_REPLACED;
}

// Renames the filled temporary file over `path`, through its handle right
// after it is no longer pending deletion, so that a kill leaves a named
// temporary file only for the moment in between. Where the system has no
// such call (before Windows Vista), the handle is closed and the rename goes
// by name. A rename refused because a reader holds the file is tried again.
// Returns 1 when renamed; 0 with *outError. Closes *file or leaves it open
// (INVALID_HANDLE_VALUE once closed).
int RenameIntoPlace(HANDLE* file, const WCHAR* temporary, const WCHAR* path, int byHandle,
                    DWORD* outError) {
  int renamed = 0;
  for (int attempt = 0; attempt < kRenameAttempts && !renamed; ++attempt) {
    if (attempt > 0) {
      // Pending deletion again while it waits, so that a kill meanwhile
      // leaves nothing.
      const int waiting = byHandle && MarkForDeletion(*file, TRUE);
      Sleep(1u << (attempt - 1));
      if (waiting && !MarkForDeletion(*file, FALSE)) break;
    }
    if (byHandle) {
      renamed = RenameOpenFile(*file, path);
      *outError = renamed ? ERROR_SUCCESS : GetLastError();
      if (!renamed && *outError == ERROR_CALL_NOT_IMPLEMENTED) byHandle = 0;
    }
    if (!byHandle) {
      if (*file != INVALID_HANDLE_VALUE) CloseHandle(*file);
      *file = INVALID_HANDLE_VALUE;
      renamed = g_win32Calls.MoveFileExW(temporary, path,
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      *outError = renamed ? ERROR_SUCCESS : GetLastError();
    }
    if (!renamed && !InUse(*outError)) break;
  }
  return renamed;
}

// Gives the temporary file back: pending deletion where it can be, so that
// it goes with its handle, else by name.
void DiscardTemporary(HANDLE file, const WCHAR* temporary, int marked) {
  if (file != INVALID_HANDLE_VALUE && marked && MarkForDeletion(file, TRUE)) {
    CloseHandle(file);
    return;
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  g_win32Calls.DeleteFileW(temporary);
}

}  // namespace

Win32Replaced Win32ReplaceWhole(const WCHAR* path, HANDLE old, DWORD attributes,
                                const Win32Security* security, const Win32NewText* text) {
  const int exists = old != INVALID_HANDLE_VALUE;
  WCHAR temporary[WIN32_PATH_CAPACITY];
  DWORD error;
  HANDLE file = CreateTemporary(path, temporary, &error);
  if (file == INVALID_HANDLE_VALUE) {
    if (exists) CloseHandle(old);
    // A folder that takes no new file (no right to create one, a name too
    // long for it): the file can only be written where it is; a file that is
    // not there yet cannot be made at all.
    return exists && error != ERROR_FILE_EXISTS ? WIN32_IN_PLACE : WIN32_FAILED;
  }
  // While pending deletion the temporary file goes with its handle, so a
  // process killed before it is put in place leaves nothing behind.
  const int marked = MarkForDeletion(file, TRUE);
  const Win32Replaced outcome =
      FillTemporary(file, temporary, exists, marked, attributes, security, text);
  // Our own handle on the old file would stop the rename.
  if (exists) CloseHandle(old);
  if (outcome != WIN32_REPLACED) {
    // Still pending deletion where it was marked: it goes with the handle.
    CloseHandle(file);
    if (!marked) g_win32Calls.DeleteFileW(temporary);
    return outcome;
  }
  if (RenameIntoPlace(&file, temporary, path, marked, &error)) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return WIN32_REPLACED;
  }
  DiscardTemporary(file, temporary, marked);
  // Held open by a reader for longer than it should take: the write goes in
  // place rather than not at all. Any other refusal leaves the file as it is.
  return exists && InUse(error) ? WIN32_IN_PLACE : WIN32_FAILED;
}
