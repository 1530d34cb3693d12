// The rules of profile (INI) files, on a file's text held in memory.
//
// Both key writers (posix/ and win32/profile.cpp) do the file work around
// these, kolvane1-report reads status files by them, and the fuzz targets and
// unit tests call them directly. A line is everything up to and including its
// line end: CR LF, LF, or a CR alone; the line end is not part of the line's
// text. Within a line, a NUL byte ends what is read of it (the rest is kept
// but never read), blanks are those of ProfileIsBlank, and names are compared
// ignoring ASCII case and surrounding blanks. Kinds of line:
//   blank     only blanks
//   comment   first non-blank is ';'
//   section   first non-blank is '[' and a ']' follows; the name lies between
//             the '[' and the last ']', blanks trimmed
//   entry     anything else: name, or name '=' value, blanks trimmed around
//             both; lines before the first section header belong to none
// Only the first section of a name counts; a later one of the same name is
// never read or written.
//
// A UTF-8 byte-order mark (EF BB BF) before the first line is not text: it is
// skipped when reading and kept when writing, as editors that put it there
// expect. A UTF-16 mark (FF FE or FE FF) starts a text these rules cannot
// read: it reads as an empty file and is never edited.
#ifndef KOLVANE1_PLATFORM_COMMON_PROFILE_TEXT_H
#define KOLVANE1_PLATFORM_COMMON_PROFILE_TEXT_H

#include <stddef.h>
#include <stdint.h>

#define PROFILE_TEXT_PLAIN 0
#define PROFILE_TEXT_UTF8_MARK 1
#define PROFILE_TEXT_UTF16 2
// Which of the above the text's first bytes make it.
int ProfileTextEncoding(const char* text, size_t length);

// How one write changes the text: the old bytes [cutBegin, cutEnd) give way
// to the new text, which is, in this order and each only when its flag is
// set: a line end, "[section]" and a line end, keyText "=" value, and
// finally keyLineEnd when it is not null.
struct ProfileEdit {
  size_t cutBegin;
  size_t cutEnd;
  int lineEndBefore;
  int sectionHeader;
  int keyLine;
  // The file's own line end, taken from its first line: "\r\n", "\n" or
  // "\r"; "\n" for a file without any.
  const char* lineEnd;
  // Ends the new key line: the file's line end, or CR LF where a lone CR
  // would run into a line feed that follows and join two lines.
  const char* keyLineEnd;
  // The key as the new line spells it: the caller's key for a new line; for
  // a replaced line, the name as the file spells it, so that only the value
  // changes.
  const char* keyText;
  size_t keyLength;
};

// The new file as pieces to be written one after another: at most
// PROFILE_MAX_PIECES of them, none empty. Returns their number.
#define PROFILE_MAX_PIECES 11
struct ProfilePiece {
  const char* data;
  size_t length;
};
int ProfileEditPieces(const char* text, size_t length, const char* section, const char* value,
                      const ProfileEdit* edit, ProfilePiece* outPieces);

// Plans writing `key` = `value` (null: remove the key) into `section`.
// Returns 1 when the text changes, 0 when it stays as it is (the line already
// reads so, or the key to remove is absent), -1 when the text is one these
// rules cannot edit (UTF-16). The caller has checked the arguments with
// ProfileArgumentsAcceptable.
int ProfilePlanEdit(const char* text, size_t length, const char* section, const char* key,
                    const char* value, ProfileEdit* outEdit);

// Fills `buffer` as the system's section reader does: every entry of
// `section`, "name=value" or the name alone, each NUL-terminated, then one
// more NUL. When that does not fit `capacity`, the buffer holds its first
// capacity - 2 bytes followed by two NULs and the return is capacity - 2;
// otherwise the return is the length without the final NUL. Never writes
// past `capacity`.
uint32_t ProfileReadSectionText(const char* text, size_t length, const char* section, char* buffer,
                                uint32_t capacity);

// The same reading for a text that arrives in pieces, so that a large file
// can pass through a buffer of fixed size: Begin, then Feed each piece in
// order, then End, which returns what ProfileReadSectionText returns for the
// pieces joined. Every piece but the last must consist of whole lines: cut
// it at ProfileWholeLinesLength and carry the rest over to the next one.
// Feed returns 0 once no later piece can change the result.
struct ProfileSectionReader {
  const char* section;
  char* buffer;
  uint32_t capacity;
  size_t total;  // bytes of output so far, counted past the capacity
  int inSection;
  int started;
  int finished;
};
void ProfileSectionReaderBegin(ProfileSectionReader* reader, const char* section, char* buffer,
                               uint32_t capacity);
int ProfileSectionReaderFeed(ProfileSectionReader* reader, const char* text, size_t length);
uint32_t ProfileSectionReaderEnd(ProfileSectionReader* reader);
// The length of the longest start of `text` that ends with a line end (a CR
// at the very end does not count: a LF may follow it); 0 when there is none.
size_t ProfileWholeLinesLength(const char* text, size_t length);

// A UTF-16 text (FF FE: little-endian, FE FF: big-endian) that these rules
// edit through an 8-bit form: each code unit after the mark becomes one to
// three bytes, as UTF-8 writes a character of its value (a surrogate too, on
// its own), so that every byte the rules look at (line ends, '[', ']', '=',
// ';', blanks) stands for the same character, and the form turns back into
// the very code units it came from.
// The 8-bit form of `length` bytes of UTF-16 (mark excluded, an even
// number) into `out`, which has room for 3 bytes per code unit; returns its
// length.
size_t ProfileUtf16ToNarrow(const char* text, size_t length, int bigEndian, char* out);
// The UTF-16 code units of an 8-bit form, two bytes each, into `out` (room
// for 2 bytes per byte of the form). Returns their length in bytes, or
// (size_t)-1 when the form holds a sequence the conversion above never
// makes.
size_t ProfileNarrowToUtf16(const char* text, size_t length, int bigEndian, char* out);

#endif  // KOLVANE1_PLATFORM_COMMON_PROFILE_TEXT_H
