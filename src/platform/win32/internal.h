// Helpers the Windows files of the platform layer share.
#ifndef KOLVANE1_PLATFORM_WIN32_INTERNAL_H
#define KOLVANE1_PLATFORM_WIN32_INTERNAL_H

#include <windows.h>

#include <stddef.h>

#include "platform/common/profile_text.h"
#include "platform/win32/syscalls.h"

// ---- Paths -------------------------------------------------------------------
// The client hands us ANSI paths of up to 260 characters; the temporary file
// beside the status file is some 40 longer, and the long form's prefix and
// a full path's drive take a few more.
#define WIN32_PATH_CAPACITY 520

// The longest path the ANSI calls (and so the system's profile writer) take,
// terminator not counted.
#define WIN32_ANSI_PATH_LIMIT (MAX_PATH - 1)

// `path` (ANSI code page) as the wide-character calls take it: from the
// length at which some call would refuse it on, the full path in the "\\?\"
// form, which the wide calls take up to 32,767 characters. Returns its
// length, or 0 when it cannot be converted or does not fit.
size_t Win32WidePath(const char* path, WCHAR* out);

// The length of `path`'s folder part, its final separator included.
size_t Win32FolderLength(const WCHAR* path);

// Whether the open file is not the one its path names but what a host
// symbolic link there points to. Under Wine a link of the host's file system
// shows as a plain file (no reparse point) and every open follows it; the
// file's own name, which Wine gives as the link's resolved path, tells it.
// Elsewhere the system marks links itself: 0.
int Win32IsHostLink(HANDLE file, const WCHAR* path);

// ---- Security ------------------------------------------------------------------
// The security identifier of the user this process runs as, looked up once;
// null when it cannot be had.
PSID Win32CurrentUser(void);
// Whether the open file belongs to `user`.
int Win32OwnedBy(HANDLE file, PSID user);
// A file's owner and access list, fetched together in one call.
struct Win32Security {
  PSECURITY_DESCRIPTOR descriptor;  // null when none was fetched
  PSID owner;
  PACL access;
};
int Win32FetchSecurity(HANDLE file, Win32Security* out);
void Win32ReleaseSecurity(Win32Security* security);
// Whether `temporary` has the same access list as the file, as two files
// that both inherit theirs from one folder have.
int Win32SameAccess(const Win32Security* file, HANDLE temporary);

// ---- Profile writers -----------------------------------------------------------
// Files up to this size are read into the record's own block, larger ones
// into a heap block of their size; a larger file is neither read nor written.
#define WIN32_LOCAL_TEXT_BYTES (16 * 1024)
#define WIN32_MAX_TEXT_BYTES (64u * 1024 * 1024)

struct Win32Text {
  char local[WIN32_LOCAL_TEXT_BYTES];
  char* data;
  DWORD length;
  int heap;
};
// Reads the open file from its start, up to `size` bytes (it may shrink
// meanwhile: what is read is the text). Returns 0 on a read error or when
// no memory can be had.
int Win32ReadText(HANDLE file, DWORD size, Win32Text* out);
void Win32ReleaseText(Win32Text* text);

// Decides the edit that writes `key` into the 8-bit text `data`: 1 with
// `edit` set, 0 when the text already says so, -1 when the text is UTF-16,
// which the portable rules do not edit as it is (profile.cpp).
int Win32PlanEdit(const char* data, size_t length, const char* section, const char* key,
                  const char* value, ProfileEdit* edit);

// The new file of a key write: pieces to be written one after another.
// For a UTF-16 file it is one piece, the whole new file in UTF-16 with the
// old one's mark, in `block` (new_text.cpp).
struct Win32NewText {
  ProfilePiece pieces[PROFILE_MAX_PIECES];
  int count;
  size_t length;
  char* block;  // a heap block of the text's own, or null
};
// Plans writing `key` into `text`, 8-bit or UTF-16, without the padding a
// killed in-place write left at its end: 1 with `out` set, 0 when the text
// already says so and has no such padding, -1 when it cannot be planned (no
// memory, a UTF-16 text of an odd number of bytes). Release `out` after a 1.
int Win32PlanNewText(const Win32Text* text, const char* section, const char* key, const char* value,
                     Win32NewText* out);
void Win32ReleaseNewText(Win32NewText* text);

// Holds other writers of the open status file off for one read-modify-write
// of a key, where the writers' lock file could not be made. Returns 1 when
// locked; 0 when no lock is needed (the lock file excludes the writers) or
// the file system offers none, and the write goes on; -1 when the lock was
// not to be had within the survey's budget, and the write must fail.
int Win32LockFile(HANDLE file);
void Win32UnlockFile(HANDLE file);

// Whether `path` still names the open file: another writer's replacement
// gives the name to a file of its own.
int Win32NamesFile(const WCHAR* path, HANDLE file);

// The outcome of a replacement.
enum Win32Replaced {
  WIN32_REPLACED,  // the new text is in place
  WIN32_FAILED,    // nothing changed: the new text could not be made
  WIN32_IN_PLACE,  // nothing changed, and the write must go in place
};
// Writes the edited text beside `path` and puts it in place in one step.
// `old` is the open file (INVALID_HANDLE_VALUE when there is none), its
// attributes in `attributes` and its access list in `security`; this call
// closes it before the rename.
Win32Replaced Win32ReplaceWhole(const WCHAR* path, HANDLE old, DWORD attributes,
                                const Win32Security* security, const Win32NewText* text);

// Writes `key` in the file itself so that a process killed at any moment
// leaves the old text or the new once the next writer has settled the
// journal. Returns 1 when written (in_place.cpp).
int Win32WriteInPlace(const WCHAR* path, const char* section, const char* key, const char* value);
// Settles the journal that a writer killed in the middle of an in-place
// write left beside `path`; under the writers' exclusion, before the file
// is read. Returns 0 when the write must fail (in_place.cpp).
int Win32SettleJournal(const WCHAR* path);

// Removes the temporary files that killed writers left in `path`'s folder;
// once per process, the first time it finds g_win32SweepDone 0 (a test sets
// it back to sweep again).
extern volatile LONG g_win32SweepDone;
void Win32RemoveStaleTemporaries(const WCHAR* path);
// Set by the sweep when the folder held a journal (or could not be
// searched), cleared once a write finds its file has none: only then does a
// write look for one (sweep.cpp).
extern volatile LONG g_win32JournalSeen;

#endif  // KOLVANE1_PLATFORM_WIN32_INTERNAL_H
