// Profile (INI) files on Windows: the system's section reader, and a key
// writer that replaces the file whole.
//
// The system's own writer rewrites the file in place, so a process killed
// in the middle of it leaves a short or empty file. Ours edits the text by
// the same portable rules as the POSIX build, writes it to a temporary file
// in the same folder, flushes it, and puts it in place in one step. Where
// that cannot be done (the folder takes no new file, the file is in use
// without delete sharing, it has further hard links or another owner, or it
// is UTF-16, which the portable rules do not edit) the system's writer does
// the write, in place, so that we are never worse than it. A read-only file
// is refused, as the system's writer refuses it.
#include <windows.h>
#include <aclapi.h>

#include <stdio.h>
#include <string.h>

#include "platform/common/format.h"
#include "platform/platform.h"
#include "platform/common/profile_rules.h"
#include "platform/common/profile_text.h"
#include "platform/common/temporary_name.h"

namespace {

// Files up to this size are read into the record's own block, larger ones
// into a heap block of their size; beyond the limit the system's writer takes over.
const DWORD kLocalTextBytes = 16 * 1024;
const DWORD kMaxTextBytes = 64u * 1024 * 1024;

// A temporary file this old is a leftover whatever its process id says.
const ULONGLONG kStaleHundredNanoseconds = 5ull * 60 * 10000000;

int SystemWrite(const char* section, const char* key, const char* value, const char* path) {
  return WritePrivateProfileStringA(section, key, value, path) ? 1 : 0;
}

// The length of `path`'s folder part, its final separator included.
size_t FolderLength(const char* path) {
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/' &&
         path[length - 1] != ':') {
    --length;
  }
  return length;
}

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

// The security identifier of the user this process runs as, in `buffer`.
PSID CurrentUser(char* buffer, DWORD capacity) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return NULL;
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, capacity, &needed);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : NULL;
}

int OwnedBy(const char* path, PSID user) {
  char descriptor[1024];
  DWORD needed = 0;
  if (!GetFileSecurityA(path, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor,
                        &needed)) {
    return 0;
  }
  PSID owner = NULL;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == NULL) return 0;
  return EqualSid(owner, user) ? 1 : 0;
}

int OwnedByUs(const char* path) {
  char userBuffer[256];
  PSID user = CurrentUser(userBuffer, sizeof userBuffer);
  return user != NULL && OwnedBy(path, user);
}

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

// Removes the temporary files that writers killed half-way left in `path`'s
// folder: ours by name and our user's, of a process that no longer runs, or
// old enough that no live write can own them. Once per process, before its
// first write.
void RemoveStaleTemporaries(const char* path) {
  static volatile LONG done;
  if (InterlockedExchange(&done, 1) != 0) return;
  size_t folderLength = FolderLength(path);
  char pattern[MAX_PATH];
  if (folderLength + sizeof PROFILE_TEMPORARY_PREFIX + 8 > sizeof pattern) return;
  PlatformFormat(pattern, sizeof pattern,
                 "%.*s" PROFILE_TEMPORARY_PREFIX "*" PROFILE_TEMPORARY_SUFFIX, (int)folderLength,
                 path);
  char userBuffer[256];
  PSID user = CurrentUser(userBuffer, sizeof userBuffer);
  if (user == NULL) return;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME nowTime;
  GetSystemTimeAsFileTime(&nowTime);
  const ULONGLONG now = ((ULONGLONG)nowTime.dwHighDateTime << 32) | nowTime.dwLowDateTime;
  do {
    uint32_t pid;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    if (!ProfileIsTemporaryName(found.cFileName, &pid)) continue;
    const ULONGLONG written =
        ((ULONGLONG)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
    const int old = now > written && now - written >= kStaleHundredNanoseconds;
    if (!old && (pid == 0 || !ProcessGone(pid, found.ftCreationTime))) continue;
    char full[MAX_PATH];
    int length = PlatformFormat(full, sizeof full, "%.*s%s", (int)folderLength, path,
                                found.cFileName);
    if (length < 0 || (size_t)length >= sizeof full || !OwnedBy(full, user)) continue;
    DeleteFileA(full);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

int WriteAll(HANDLE file, const ProfilePiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const char* data = pieces[i].data;
    size_t left = pieces[i].length;
    while (left > 0) {
      DWORD chunk = left > 0x40000000u ? 0x40000000u : (DWORD)left;
      DWORD put = 0;
      if (!WriteFile(file, data, chunk, &put, NULL) || put == 0) return 0;
      data += put;
      left -= put;
    }
  }
  return 1;
}

// Setting a file's information through its handle came with Windows Vista.
// The DLL loads on Windows 2000, so the call is looked up when first needed;
// where it is missing, each use below has a way without it (a temporary file
// that the next writer removes, attributes set by name, a rename by name).
// The records are laid out as the system defines them.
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
struct FileDispositionRecord {
  BOOLEAN deleteFile;
};
struct FileRenameRecord {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
typedef BOOL(WINAPI* SetInformationByHandleCall)(HANDLE, int, LPVOID, DWORD);

int SetInformationByHandle(HANDLE file, int kind, void* record, DWORD size) {
  // Every thread finds the same address, so a race only repeats the lookup.
  static SetInformationByHandleCall call;
  static volatile LONG looked;
  if (!looked) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel != NULL ? GetProcAddress(kernel, "SetFileInformationByHandle") : NULL;
    call = reinterpret_cast<SetInformationByHandleCall>(reinterpret_cast<void*>(found));
    InterlockedExchange(&looked, 1);
  }
  return call != NULL && call(file, kind, record, size) ? 1 : 0;
}

// While pending deletion the temporary file goes with its handle, so a
// process killed before the file is put in place leaves nothing behind.
int MarkForDeletion(HANDLE file, BOOLEAN remove) {
  FileDispositionRecord disposition;
  disposition.deleteFile = remove;
  return SetInformationByHandle(file, kFileDispositionInfo, &disposition, sizeof disposition);
}

// What reading the old file found.
enum { kRead, kMissing, kRefuse, kLeaveToSystem };

struct OldText {
  char local[kLocalTextBytes];
  char* data;
  DWORD length;
  int heap;
  DWORD attributes;
};

int ReadOld(const char* path, OldText* out) {
  out->data = out->local;
  out->length = 0;
  out->heap = 0;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) return kLeaveToSystem;
    if (error == ERROR_FILE_NOT_FOUND) {
      // Missing, or a link that names nothing: following it would create a
      // file wherever it points, and replacing it would lose it.
      WIN32_FIND_DATAA entry;
      HANDLE search = FindFirstFileA(path, &entry);
      if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return kRefuse;
      }
      return GetLastError() == ERROR_FILE_NOT_FOUND ? kMissing : kRefuse;
    }
    // Something that has no file attributes (under Wine, a FIFO or a
    // socket): opening it tells what it is.
    attributes = 0;
  }
  // A read-only file is refused, as Windows refuses it (Wine run as root
  // would write it all the same).
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return kRefuse;
  // The system's writer follows a link to the file it names and writes that
  // in place; a replacement would put a file in place of the link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kLeaveToSystem;
  out->attributes = attributes;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return kLeaveToSystem;
  int outcome = kRead;
  BY_HANDLE_FILE_INFORMATION info;
  // A pipe or device where the file should be would block the read, and the
  // system's writer with it.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    outcome = kRefuse;
  } else if (!GetFileInformationByHandle(file, &info)) {
    outcome = kLeaveToSystem;
  } else if (info.nNumberOfLinks > 1 || info.nFileSizeHigh != 0 ||
             info.nFileSizeLow > kMaxTextBytes || !OwnedByUs(path)) {
    // Replacing the file would part it from its other links, or make it
    // ours.
    outcome = kLeaveToSystem;
  } else {
    DWORD size = info.nFileSizeLow;
    if (size > sizeof out->local) {
      out->data = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
      out->heap = out->data != NULL;
      if (out->data == NULL) outcome = kLeaveToSystem;
    }
    // The file may shrink meanwhile; what is read up to the size seen is
    // the text.
    while (outcome == kRead && out->length < size) {
      DWORD got = 0;
      if (!ReadFile(file, out->data + out->length, size - out->length, &got, NULL)) {
        outcome = kLeaveToSystem;
      } else if (got == 0) {
        break;
      } else {
        out->length += got;
      }
    }
  }
  CloseHandle(file);
  return outcome;
}

void ReleaseOld(OldText* text) {
  if (text->heap) HeapFree(GetProcessHeap(), 0, text->data);
  text->heap = 0;
}

// Gives the open temporary file the attributes of `path`, and returns 1
// when it has the same access list as well: the one both inherit from their
// folder, as a status file normally has. A file with access rights of its
// own is left to the system's writer, which keeps them as they are: copying
// them over is not exact everywhere (under Wine it widens the file's Unix
// permissions).
int SameAttributesAndAccess(const char* path, DWORD attributes, HANDLE temporary,
                            const char* temporaryPath) {
  const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((attributes & kept) != 0) {
    FileBasicRecord basic;
    memset(&basic, 0, sizeof basic);  // times of 0 stay as they are
    basic.fileAttributes = attributes & kept;
    if (!SetInformationByHandle(temporary, kFileBasicInfo, &basic, sizeof basic) &&
        !SetFileAttributesA(temporaryPath, attributes & kept)) {
      return 0;
    }
  }
  char descriptor[4096];
  DWORD needed = 0;
  if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) {
    return 0;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL access = NULL;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted)) return 0;
  PACL fresh = NULL;
  PSECURITY_DESCRIPTOR freshDescriptor = NULL;
  if (GetSecurityInfo(temporary, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &fresh,
                      NULL, &freshDescriptor) != ERROR_SUCCESS) {
    return 0;
  }
  int same;
  if (!present || access == NULL || fresh == NULL) {
    same = (!present || access == NULL) && fresh == NULL;
  } else {
    same = access->AclSize == fresh->AclSize && memcmp(access, fresh, access->AclSize) == 0;
  }
  LocalFree(freshDescriptor);
  return same;
}

// Renames the open file to `path`, replacing what is there, in one step.
int RenameOpenFile(HANDLE file, const char* path) {
  WCHAR wide[MAX_PATH];
  int length = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
  if (length <= 1) return 0;
  const DWORD nameBytes = (DWORD)(length - 1) * sizeof(WCHAR);
  union {
    FileRenameRecord info;
    char bytes[sizeof(FileRenameRecord) + MAX_PATH * sizeof(WCHAR)];
  } rename;
  memset(&rename, 0, sizeof rename);
  rename.info.replaceIfExists = TRUE;
  rename.info.rootDirectory = NULL;
  rename.info.fileNameLength = nameBytes;
  memcpy(rename.info.fileName, wide, nameBytes + sizeof(WCHAR));
  return SetInformationByHandle(file, kFileRenameInfo, &rename,
                                (DWORD)(sizeof(FileRenameRecord) + nameBytes));
}

int HasLineEnd(const char* text, size_t length) {
  return memchr(text, '\n', length) != NULL || memchr(text, '\r', length) != NULL;
}

// Writes the new text beside `path` and puts it in place. Returns 1 when it
// is in place; 0 when nothing was changed.
int ReplaceWhole(const char* path, int exists, const OldText* old, const char* section,
                 const char* value, const ProfileEdit* edit) {
  size_t folderLength = FolderLength(path);
  char temporary[MAX_PATH];
  char suffix[17];
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    RandomSuffix(suffix);
    int length = PlatformFormat(temporary, sizeof temporary,
                                "%.*s" PROFILE_TEMPORARY_PREFIX "%lu-%s" PROFILE_TEMPORARY_SUFFIX,
                                (int)folderLength, path, (unsigned long)GetCurrentProcessId(),
                                suffix);
    if (length < 0 || (size_t)length >= sizeof temporary) return 0;
    file = CreateFileA(temporary, GENERIC_WRITE | DELETE | READ_CONTROL, 0, NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  if (file == INVALID_HANDLE_VALUE) return 0;
  const int marked = MarkForDeletion(file, TRUE);
  ProfilePiece pieces[PROFILE_MAX_PIECES];
  int count = ProfileEditPieces(old->data, old->length, section, value, edit, pieces);
  // On disk before it is put in place, or a crash could leave an empty file
  // under the old name.
  int ok = WriteAll(file, pieces, count) && FlushFileBuffers(file);
  // The new file has the old one's attributes and access rights before it
  // takes its name. ReplaceFileA would carry them over itself, but it frees
  // the name before the new file takes it (under Wine a kill in between
  // leaves no file at all); a rename with replacement is one step.
  ok = ok && (!exists || SameAttributesAndAccess(path, old->attributes, file, temporary));
  ok = ok && (!marked || MarkForDeletion(file, FALSE));
  // Renamed through its handle, right after it is no longer pending
  // deletion, so that a kill leaves a named temporary file only for the
  // moment in between.
  int renamed = ok && RenameOpenFile(file, path);
  CloseHandle(file);
  if (renamed) return 1;
  if (!ok) {
    if (!marked) DeleteFileA(temporary);
    return 0;
  }
  ok = MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileA(temporary);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

int PlatformWriteProfileString(const char* section, const char* key, const char* value,
                               const char* path) {
  if (path == NULL || path[0] == '\0' || !ProfileArgumentsAcceptable(section, key, value)) return 0;
  RemoveStaleTemporaries(path);
  OldText* old = static_cast<OldText*>(HeapAlloc(GetProcessHeap(), 0, sizeof(OldText)));
  if (old == NULL) return SystemWrite(section, key, value, path);
  int found = ReadOld(path, old);
  int result;
  if (found == kRefuse) {
    result = 0;
  } else if (found == kLeaveToSystem ||
             ProfileTextEncoding(old->data, old->length) == PROFILE_TEXT_UTF16) {
    result = SystemWrite(section, key, value, path);
  } else {
    ProfileEdit edit;
    if (ProfilePlanEdit(old->data, old->length, section, key, value, &edit) == 0) {
      result = 1;
    } else {
      // A file without line ends takes the system's CR LF for the lines
      // this write adds.
      const size_t start =
          ProfileTextEncoding(old->data, old->length) == PROFILE_TEXT_UTF8_MARK ? 3 : 0;
      if (!HasLineEnd(old->data + start, old->length - start)) {
        edit.lineEnd = "\r\n";
        if (edit.keyLineEnd != NULL) edit.keyLineEnd = "\r\n";
      }
      result = ReplaceWhole(path, found == kRead, old, section, value, &edit);
      if (!result) result = SystemWrite(section, key, value, path);
    }
  }
  ReleaseOld(old);
  HeapFree(GetProcessHeap(), 0, old);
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
  return (uint32_t)GetPrivateProfileSectionA(section, buffer, capacity, path);
}

}  // extern "C"
