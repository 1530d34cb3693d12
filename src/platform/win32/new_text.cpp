// The new text of a key write on Windows, for both of its routes: the
// pieces of an 8-bit file's edit, or, for a UTF-16 file, the whole new file
// in UTF-16 with its mark, edited by the portable rules through the 8-bit
// form of common/profile_text.h. The system's writer, which cuts a file
// before it writes it, is never asked for either.
#include <windows.h>

#include <string.h>

#include "platform/common/journal.h"
#include "platform/common/profile_text.h"
#include "platform/win32/internal.h"

namespace {

void* Allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes != 0 ? bytes : 1); }

void Free(void* block) {
  if (block != NULL) HeapFree(GetProcessHeap(), 0, block);
}

// `ansi` (the client's code page, as the system's writer reads it) in the
// 8-bit form of UTF-16, in a heap block; null for a null text, and on
// failure *outFailed is set.
char* NarrowArgument(const char* ansi, int* outFailed) {
  if (ansi == NULL) return NULL;
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi, -1, NULL, 0);
  WCHAR* wide = units > 0 ? static_cast<WCHAR*>(Allocate((size_t)units * sizeof(WCHAR))) : NULL;
  char* narrow = wide != NULL ? static_cast<char*>(Allocate((size_t)units * 3)) : NULL;
  if (narrow == NULL || MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, units) != units) {
    Free(wide);
    Free(narrow);
    *outFailed = 1;
    return NULL;
  }
  // Little-endian code units, as WCHARs lie in memory on Windows; the
  // terminator comes along.
  ProfileUtf16ToNarrow(reinterpret_cast<const char*>(wide), (size_t)units * sizeof(WCHAR), 0,
                       narrow);
  Free(wide);
  return narrow;
}

// Plans the edit of a UTF-16 text: 1 with `out` holding the whole new file,
// 0 when the text already says so, -1 when it cannot be made (no memory, a
// text of an odd number of bytes, which is no whole UTF-16 text).
int PlanWideText(const char* data, size_t textLength, const char* section, const char* key,
                 const char* value, Win32NewText* out) {
  const int bigEndian = (unsigned char)data[0] == 0xFE;
  const size_t bodyLength = textLength - 2;
  if (bodyLength % 2 != 0) return -1;
  int failed = 0;
  char* narrowSection = NarrowArgument(section, &failed);
  char* narrowKey = NarrowArgument(key, &failed);
  char* narrowValue = NarrowArgument(value, &failed);
  char* narrow = failed ? NULL : static_cast<char*>(Allocate(bodyLength / 2 * 3));
  int plan = -1;
  ProfileEdit edit;
  if (narrow != NULL) {
    const size_t narrowLength = ProfileUtf16ToNarrow(data + 2, bodyLength, bigEndian, narrow);
    plan = Win32PlanEdit(narrow, narrowLength, narrowSection, narrowKey, narrowValue, &edit);
    if (plan > 0) {
      ProfilePiece pieces[PROFILE_MAX_PIECES];
      const int count =
          ProfileEditPieces(narrow, narrowLength, narrowSection, narrowValue, &edit, pieces);
      size_t length = 0;
      for (int i = 0; i < count; ++i) length += pieces[i].length;
      out->block = static_cast<char*>(Allocate(2 + length * 2));
      size_t at = 2;
      for (int i = 0; out->block != NULL && i < count; ++i) {
        const size_t put =
            ProfileNarrowToUtf16(pieces[i].data, pieces[i].length, bigEndian, out->block + at);
        if (put == (size_t)-1) {
          Free(out->block);
          out->block = NULL;
        } else {
          at += put;
        }
      }
      if (out->block == NULL) {
        plan = -1;
      } else {
        memcpy(out->block, data, 2);  // the file's own mark
        out->pieces[0].data = out->block;
        out->pieces[0].length = at;
        out->count = 1;
        out->length = at;
      }
    }
  }
  Free(narrow);
  Free(narrowSection);
  Free(narrowKey);
  Free(narrowValue);
  return plan;
}

}  // namespace

int Win32PlanNewText(const Win32Text* text, const char* section, const char* key, const char* value,
                     Win32NewText* out) {
  out->count = 0;
  out->length = 0;
  out->block = NULL;
  // Padding that a killed in-place write left (common/journal.h) is no part
  // of the text: the edit is planned without it, so that no new text
  // carries it on, and a text that already says so but for the padding is
  // written without it.
  const size_t length = ProfilePadStart(text->data, text->length);
  int plan;
  if (ProfileTextEncoding(text->data, length) == PROFILE_TEXT_UTF16) {
    plan = PlanWideText(text->data, length, section, key, value, out);
  } else {
    ProfileEdit edit;
    plan = Win32PlanEdit(text->data, length, section, key, value, &edit);
    if (plan > 0) {
      out->count = ProfileEditPieces(text->data, length, section, value, &edit, out->pieces);
      for (int i = 0; i < out->count; ++i) out->length += out->pieces[i].length;
    }
  }
  if (plan == 0 && length < text->length) {
    out->pieces[0].data = text->data;
    out->pieces[0].length = length;
    out->count = 1;
    out->length = length;
    plan = 1;
  }
  return plan;
}

void Win32ReleaseNewText(Win32NewText* text) {
  Free(text->block);
  text->block = NULL;
}
