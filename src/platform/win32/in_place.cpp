// The status file written where it is, for the files a replacement would
// harm, so that a process killed at any moment leaves a file that the next
// writer reads as the old text or the new: never the system writer's
// cut-then-write. And the settling of the journal (common/journal.h) that a
// writer killed half-way leaves beside it.
#include <windows.h>

#include <string.h>

#include "platform/common/journal.h"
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

// The journal's path: the file's own with the journal's suffix. 0 when it
// does not fit.
int JournalPath(const WCHAR* path, WCHAR* out) {
  const size_t length = wcslen(path);
  const size_t suffix = sizeof PROFILE_JOURNAL_SUFFIX;  // with its terminator
  if (length + suffix > WIN32_PATH_CAPACITY) return 0;
  memcpy(out, path, length * sizeof(WCHAR));
  for (size_t i = 0; i < suffix; ++i) out[length + i] = (WCHAR)PROFILE_JOURNAL_SUFFIX[i];
  return 1;
}

// The file number alone: the journal lies in the file's own folder, so on
// its volume, and the volume's serial number costs a round of requests under
// Wine (QueryFileFacts leaves it 0).
int FileIdentity(HANDLE file, uint64_t out[2]) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!g_win32Calls.QueryFileFacts(file, &info)) return 0;
  out[0] = 0;
  out[1] = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return 1;
}

enum { kJournalMade, kJournalRefused, kJournalFailed };

// Writes and flushes the journal of the write of `fresh` (`freshLength`
// bytes) over `old` from `offset` on, for the open file `file`.
// kJournalMade once it is on disk; kJournalRefused when the folder takes no
// new file (the one case a write may go on without one); kJournalFailed,
// with no journal left, otherwise: one already there is one the settling
// left alone (another user's, or a link), and this write must not take its
// place.
int WriteJournal(const WCHAR* journalPath, HANDLE file, const Win32Text* old, const char* fresh,
                 size_t freshLength, size_t offset) {
  ProfileJournal journal;
  if (!FileIdentity(file, journal.fileId)) return kJournalFailed;
  journal.oldLength = old->length;
  journal.offset = offset;
  journal.newLength = freshLength;
  journal.prefixCheck = ProfileCheckOf(old->data, offset);
  char head[PROFILE_JOURNAL_HEAD_BYTES];
  ProfileCheck check;
  ProfileJournalHead(&journal, head, &check);
  ProfileCheckAdd(&check, old->data + offset, old->length - offset);
  ProfileCheckAdd(&check, fresh + offset, freshLength - offset);
  ProfileJournalSeal(head, &check);
  HANDLE out = g_win32Calls.CreateFileW(journalPath, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_ACCESS_DENIED ? kJournalRefused : kJournalFailed;
  }
  // Should it stay (a put-back that fails), this process's next write
  // settles it.
  InterlockedExchange(&g_win32JournalSeen, 1);
  // On disk before the file is touched, or a crash could find the file
  // changed and no journal.
  DWORD put = 0;
  int ok = g_win32Calls.WriteFile(out, head, sizeof head, &put, NULL) && put == sizeof head &&
           PutAt(out, sizeof head, old->data + offset, (DWORD)(old->length - offset)) &&
           PutAt(out, (DWORD)(sizeof head + old->length - offset), fresh + offset,
                 (DWORD)(freshLength - offset)) &&
           g_win32Calls.FlushFileBuffers(out);
  CloseHandle(out);
  if (!ok) g_win32Calls.DeleteFileW(journalPath);
  return ok ? kJournalMade : kJournalFailed;
}

// Opens the file the path names and locks it against the other writers.
// The lock is taken on the file the path names once it is had: a writer
// that replaced the file meanwhile left this handle on one no longer in
// use, and a write there would be lost.
HANDLE OpenLocked(const WCHAR* path, int* outLocked) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    HANDLE file = g_win32Calls.CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return file;
    *outLocked = Win32LockFile(file);
    // Not to be had in time: written unguarded, the key could undo
    // another writer's, so the write fails.
    if (*outLocked < 0) {
      CloseHandle(file);
      return INVALID_HANDLE_VALUE;
    }
    if (!*outLocked || Win32NamesFile(path, file)) return file;
    Win32UnlockFile(file);
    CloseHandle(file);
  }
  return INVALID_HANDLE_VALUE;
}

// The text of the open file, read under the lock: another writer may have
// changed it since the route was chosen.
int ReadLocked(HANDLE file, Win32Text* text) {
  BY_HANDLE_FILE_INFORMATION info;
  return g_win32Calls.GetFileType(file) == FILE_TYPE_DISK &&
         g_win32Calls.QueryFileFacts(file, &info) && info.nFileSizeHigh == 0 &&
         info.nFileSizeLow <= WIN32_MAX_TEXT_BYTES && Win32ReadText(file, info.nFileSizeLow, text);
}

// Puts the new text (`buffer`, `newLength` bytes, then padding up to
// `total`) over the old one from `offset` on and flushes it; then cuts the
// file to the new length. 1 when the file holds the new text; 0 when the old
// text must go back, a failed cut included (as this writer has always done:
// a write reported done leaves exactly the new text).
int PutNewText(HANDLE file, const Win32Text* old, const char* buffer, size_t newLength,
               size_t total, size_t offset) {
  const DWORD oldLength = old->length;
  // A longer text first takes its room at the end, as empty lines, so that
  // a full disk is met before any byte of the old text is overwritten: the
  // file is cut back and stays as it was.
  if (total > oldLength && !PutAt(file, oldLength, buffer + total, (DWORD)(total - oldLength))) {
    CutAt(file, oldLength);
    return 0;
  }
  // A shorter one is padded to the old length (common/journal.h: a pad
  // every reader passes over as blanks, which the next writer can tell from
  // the file's own bytes), and cut to its length only once it is on disk.
  if (!PutAt(file, (DWORD)offset, buffer + offset, (DWORD)(total - offset)) ||
      !g_win32Calls.FlushFileBuffers(file)) {
    return 0;
  }
  return newLength == total || CutAt(file, (DWORD)newLength);
}

// The whole new text, padded to the old length and followed by the room a
// longer text takes first, both of padding (common/journal.h), in a heap
// block; null when none can be had. *outTotal is the padded length. The
// lengths of a UTF-16 file's texts are even, so its padding is whole code
// units.
char* NewTextBlock(const Win32Text* text, const Win32NewText* fresh, size_t* outTotal) {
  const size_t newLength = fresh->length;
  const size_t total = newLength > text->length ? newLength : text->length;
  const size_t growth = newLength > text->length ? newLength - text->length : 0;
  if (total + growth > WIN32_MAX_TEXT_BYTES * 2u) return NULL;
  char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, total + growth + 1));
  if (buffer == NULL) return NULL;
  size_t at = 0;
  for (int i = 0; i < fresh->count; ++i) {
    memcpy(buffer + at, fresh->pieces[i].data, fresh->pieces[i].length);
    at += fresh->pieces[i].length;
  }
  // In a UTF-16 file, code units.
  const int wide = ProfileTextEncoding(text->data, text->length) == PROFILE_TEXT_UTF16;
  const int bigEndian = wide && (unsigned char)text->data[0] == 0xFE;
  for (size_t i = newLength; i < total + growth; ++i) {
    buffer[i] = wide && ((i - newLength) % 2 == 0) == (bigEndian != 0) ? '\0' : PROFILE_PAD_CHAR;
  }
  *outTotal = total;
  return buffer;
}

// The unit in which the system writes a file: a kill lands between two.
const size_t kPage = 4096;

// Writes the planned edit into the open, locked file. The journal comes
// first: the bytes from where the two texts first differ, old and new,
// which the next writer puts right should this one be killed before it is
// done; it is removed once the file holds the new text.
int WriteEdit(const WCHAR* path, HANDLE file, const Win32Text* text, const Win32NewText* fresh) {
  WCHAR journalPath[WIN32_PATH_CAPACITY];
  size_t total = 0;
  if (!JournalPath(path, journalPath)) return 0;
  char* buffer = NewTextBlock(text, fresh, &total);
  if (buffer == NULL) return 0;
  const size_t newLength = fresh->length;
  size_t offset = 0;
  while (offset < text->length && offset < newLength && buffer[offset] == text->data[offset]) {
    ++offset;
  }
  int written = 0;
  const int journal = WriteJournal(journalPath, file, text, buffer, newLength, offset);
  // In a folder that takes no new file there can be no journal: a change
  // within one page is still whole after a kill; a larger one would tear,
  // and is refused, the file left as it was.
  const int alone = journal == kJournalRefused && offset / kPage == (total - 1) / kPage;
  if (journal == kJournalMade || alone) {
    written = PutNewText(file, text, buffer, newLength, total, offset);
    // The new text could not be made whole on disk: the old one is put
    // back over it, so that a failed write leaves the file as it was (and
    // says so) rather than something in between. Should that fail too, the
    // journal stays for the next writer to put the file right.
    const int whole = written || (PutAt(file, (DWORD)offset, text->data + offset,
                                        (DWORD)(text->length - offset)) &&
                                  CutAt(file, text->length) && g_win32Calls.FlushFileBuffers(file));
    if (journal == kJournalMade && whole) g_win32Calls.DeleteFileW(journalPath);
  }
  HeapFree(GetProcessHeap(), 0, buffer);
  return written;
}

// What the settling of a journal comes to.
enum Settled { kSettledDone, kSettledFailed };

// Makes the file `path` whole by the journal text `saved`: kSettledDone
// when it is whole, or when the journal was none to act on (cut short while
// it was written, before the file was touched; of a text that is not the
// write's; or of a file that the path no longer names).
Settled SettleFile(const WCHAR* path, const Win32Text* saved) {
  ProfileJournal journal;
  if (!ProfileJournalParse(saved->data, saved->length, &journal)) return kSettledDone;
  HANDLE file = g_win32Calls.CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? kSettledDone : kSettledFailed;
  }
  Settled settled = kSettledFailed;
  uint64_t identity[2];
  Win32Text* current = static_cast<Win32Text*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Text)));
  if (current != NULL && FileIdentity(file, identity)) {
    if (identity[0] != journal.fileId[0] || identity[1] != journal.fileId[1]) {
      settled = kSettledDone;
    } else if (ReadLocked(file, current)) {
      const ProfileJournalVerdict verdict =
          ProfileJournalJudge(&journal, current->data, current->length);
      int ok = 1;
      if (verdict == kProfileJournalNewWhole) {
        // The write was done but for its cut: only the padding goes.
        ok = CutAt(file, (DWORD)journal.newLength);
      } else if (verdict == kProfileJournalPutBack) {
        ok = PutAt(file, (DWORD)journal.offset, journal.oldTail,
                   (DWORD)(journal.oldLength - journal.offset)) &&
             CutAt(file, (DWORD)journal.oldLength);
      }
      if (ok && (verdict == kProfileJournalForeign || g_win32Calls.FlushFileBuffers(file))) {
        settled = kSettledDone;
      }
      Win32ReleaseText(current);
    }
  }
  if (current != NULL) HeapFree(GetProcessHeap(), 0, current);
  CloseHandle(file);
  return settled;
}

// Whether the journal file at `journalPath` is one a writer of ours made:
// a plain file of our own user, not a link (the caller has seen that it is
// no reparse point). 1 yes, 0 no (left alone), -1 when that
// cannot be told. The open handle is left in *outFile when it is.
int OpenOurJournal(const WCHAR* journalPath, HANDLE* outFile) {
  *outFile = g_win32Calls.CreateFileW(journalPath, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                      NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (*outFile == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  PSID user = Win32CurrentUser();
  Win32Security security;
  // A type other than a disk file's, without an error, is a device or
  // pipe planted there.
  SetLastError(NO_ERROR);
  const DWORD type = g_win32Calls.GetFileType(*outFile);
  int ours = -1;
  if (user != NULL && (type == FILE_TYPE_DISK || GetLastError() == NO_ERROR) &&
      g_win32Calls.QueryFileFacts(*outFile, &info) && Win32FetchSecurity(*outFile, &security)) {
    ours = type == FILE_TYPE_DISK && !Win32IsHostLink(*outFile, journalPath) &&
           security.owner != NULL && EqualSid(security.owner, user) && info.nFileSizeHigh == 0 &&
           info.nFileSizeLow <= WIN32_MAX_TEXT_BYTES;
    Win32ReleaseSecurity(&security);
  }
  if (ours != 1) CloseHandle(*outFile);
  return ours;
}

}  // namespace

int Win32WriteInPlace(const WCHAR* path, const char* section, const char* key, const char* value) {
  int locked = 0;
  HANDLE file = OpenLocked(path, &locked);
  if (file == INVALID_HANDLE_VALUE) return 0;
  int written = 0;
  Win32Text* text = static_cast<Win32Text*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Text)));
  // Padding a write killed before its cut left goes first, by a cut of its
  // own: the file reads the same either side of it, and what a kill of this
  // write may leave is then this write's padding alone, never a build-up.
  // A cut that fails fails the write, the file as it was.
  const int read = text != NULL && ReadLocked(file, text);
  const DWORD kept = read ? (DWORD)ProfilePadStart(text->data, text->length) : 0;
  if (read && (kept == text->length || CutAt(file, kept))) {
    text->length = kept;
    Win32NewText fresh;
    const int plan = Win32PlanNewText(text, section, key, value, &fresh);
    if (plan == 0) {
      written = 1;
    } else if (plan > 0) {
      written = WriteEdit(path, file, text, &fresh);
      Win32ReleaseNewText(&fresh);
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

int Win32SettleJournal(const WCHAR* path) {
  // Looked for only when this process's sweep saw a journal in the folder:
  // the common write pays nothing for it. What that misses: a file left torn
  // by a writer in another process killed while this one runs, until the
  // next process's first write.
  if (g_win32JournalSeen == 0) return 1;
  WCHAR journalPath[WIN32_PATH_CAPACITY];
  if (!JournalPath(path, journalPath)) return 1;
  const DWORD attributes = g_win32Calls.GetFileAttributesW(journalPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) InterlockedExchange(&g_win32JournalSeen, 0);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return 1;
  HANDLE journalFile;
  const int ours = OpenOurJournal(journalPath, &journalFile);
  // Not ours (a link, another user's file planted at the name): no writer
  // of ours wrote through it, and it is left alone; an in-place write then
  // cannot make its journal, and fails. Ours but not to be read: the file
  // is in doubt, and the write fails.
  if (ours <= 0) return ours == 0;
  Win32Text* saved = static_cast<Win32Text*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Text)));
  BY_HANDLE_FILE_INFORMATION info;
  int read = saved != NULL && g_win32Calls.QueryFileFacts(journalFile, &info) &&
             Win32ReadText(journalFile, info.nFileSizeLow, saved);
  CloseHandle(journalFile);
  Settled settled = read ? SettleFile(path, saved) : kSettledFailed;
  if (read) Win32ReleaseText(saved);
  if (saved != NULL) HeapFree(GetProcessHeap(), 0, saved);
  // Removed once the file is whole; kept, for a later writer, when not.
  return settled == kSettledDone &&
         (g_win32Calls.DeleteFileW(journalPath) || GetLastError() == ERROR_FILE_NOT_FOUND);
}
