// The status file written where it is, for the files a replacement would
// harm, so that a process killed at any moment leaves a file that reads as
// the old text or the new: never the system writer's cut-then-write.
#include <windows.h>

#include <string.h>

#include "platform/common/profile_text.h"
#include "platform/win32/internal.h"

namespace {

int PutAt(HANDLE file, DWORD offset, const char* data, DWORD length) {
  if (g_win32Calls.SetFilePointer(file, (LONG)offset, NULL, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return 0;
  }
  // One call for the whole text: a kill lands before it or after it. The
  // room is there already, so a short write is not a full disk; the rest
  // follows.
  while (length > 0) {
    DWORD put = 0;
    if (!g_win32Calls.WriteFile(file, data, length, &put, NULL) || put == 0) return 0;
    data += put;
    length -= put;
  }
  return 1;
}

int CutAt(HANDLE file, DWORD length) {
  if (g_win32Calls.SetFilePointer(file, (LONG)length, NULL, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return 0;
  }
  return g_win32Calls.SetEndOfFile(file);
}

}  // namespace

int Win32WriteInPlace(const WCHAR* path, const char* section, const char* key, const char* value) {
  HANDLE file = INVALID_HANDLE_VALUE;
  int locked = 0;
  // The lock is taken on the file the path names once it is had: a writer
  // that replaced the file meanwhile left this handle on one no longer in
  // use, and a write there would be lost.
  for (int attempt = 0; attempt < 8; ++attempt) {
    file = g_win32Calls.CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    locked = Win32LockFile(file);
    if (locked < 0) {
      CloseHandle(file);
      return 0;
    }
    if (!locked || Win32NamesFile(path, file)) break;
    Win32UnlockFile(file);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (file == INVALID_HANDLE_VALUE) return 0;
  int written = 0;
  Win32Text* text = static_cast<Win32Text*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Text)));
  BY_HANDLE_FILE_INFORMATION info;
  // The text is read again under the lock: another writer may have changed
  // it since the route was chosen.
  if (text != NULL && g_win32Calls.GetFileType(file) == FILE_TYPE_DISK &&
      g_win32Calls.QueryFileFacts(file, &info) && info.nFileSizeHigh == 0 &&
      info.nFileSizeLow <= WIN32_MAX_TEXT_BYTES && Win32ReadText(file, info.nFileSizeLow, text)) {
    ProfileEdit edit;
    const int plan = Win32PlanEdit(text, section, key, value, &edit);
    if (plan == 0) {
      written = 1;
    } else if (plan > 0) {
      ProfilePiece pieces[PROFILE_MAX_PIECES];
      int count = ProfileEditPieces(text->data, text->length, section, value, &edit, pieces);
      size_t newLength = 0;
      for (int i = 0; i < count; ++i) newLength += pieces[i].length;
      const DWORD oldLength = text->length;
      const size_t total = newLength > oldLength ? newLength : oldLength;
      const size_t growth = newLength > oldLength ? newLength - oldLength : 0;
      char* buffer = total + growth <= WIN32_MAX_TEXT_BYTES * 2u
                         ? static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, total + growth + 1))
                         : NULL;
      if (buffer != NULL) {
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
          memcpy(buffer + at, pieces[i].data, pieces[i].length);
          at += pieces[i].length;
        }
        // A shorter text is padded to the old length with line ends, which
        // every reader passes over as empty lines, and cut to its length
        // only once it is on disk; a kill in between leaves the new text
        // and some empty lines.
        memset(buffer + newLength, '\n', total - newLength + growth);
        // A longer one first takes its room at the end, as empty lines, so
        // that a full disk is met before any byte of the old text is
        // overwritten: the file is cut back and stays as it was.
        if (growth > 0 && !PutAt(file, oldLength, buffer + total, (DWORD)growth)) {
          CutAt(file, oldLength);
        } else if (PutAt(file, 0, buffer, (DWORD)total) && g_win32Calls.FlushFileBuffers(file) &&
                   (newLength == total || CutAt(file, (DWORD)newLength))) {
          written = 1;
        } else {
          // The new text could not be made whole on disk: the old one is
          // put back over it, so that a failed write leaves the file as it
          // was (and says so) rather than something in between.
          if (PutAt(file, 0, text->data, oldLength) && CutAt(file, oldLength)) {
            g_win32Calls.FlushFileBuffers(file);
          }
        }
        HeapFree(GetProcessHeap(), 0, buffer);
      }
    }
  }
  if (text != NULL) {
    Win32ReleaseText(text);
    HeapFree(GetProcessHeap(), 0, text);
  }
  if (locked) Win32UnlockFile(file);
  CloseHandle(file);
  return written;
}
