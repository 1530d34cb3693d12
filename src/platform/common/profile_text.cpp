// Parsing and editing of profile text; see profile_text.h for the rules.
#include "platform/common/profile_text.h"

#include <string.h>

#include "platform/common/ascii_case.h"
#include "platform/common/profile_rules.h"

namespace {

enum LineKind { kBlank, kComment, kSection, kEntry };

struct Line {
  size_t begin;    // first byte of the line
  size_t textEnd;  // end of its text: where the line end starts
  size_t end;      // after the line end; == textEnd when there is none
  int kind;
  size_t nameBegin;  // section or entry name, blanks trimmed
  size_t nameEnd;
  int hasValue;       // entry with '='
  size_t valueBegin;  // its value, blanks trimmed
  size_t valueEnd;
};

// The position of the first CR or LF at or after `at`, or `length`. Eight
// bytes at a time: lines are short, and a library memchr per line costs more
// in setting up than in searching.
size_t FindLineBreak(const char* text, size_t at, size_t length) {
  const uint64_t ones = 0x0101010101010101ull;
  const uint64_t highs = 0x8080808080808080ull;
  while (at + 8 <= length) {
    uint64_t word;
    memcpy(&word, text + at, 8);
    uint64_t lf = word ^ (ones * '\n');
    uint64_t cr = word ^ (ones * '\r');
    // Non-zero exactly when some byte of the word is a LF or a CR.
    uint64_t found = ((lf - ones) & ~lf & highs) | ((cr - ones) & ~cr & highs);
    if (found != 0) break;
    at += 8;
  }
  while (at < length && text[at] != '\n' && text[at] != '\r') ++at;
  return at;
}

// The start of the first line at or after `from` (itself a line start)
// whose first non-blank byte is '[': the only lines that can open a section.
// Returns `length` when there is none. Outside the wanted section no other
// line matters, so the search leaps from one '[' to the next.
size_t NextHeaderCandidate(const char* text, size_t length, size_t from) {
  size_t at = from;
  while (at < length) {
    const char* bracket = static_cast<const char*>(memchr(text + at, '[', length - at));
    if (bracket == NULL) return length;
    size_t open = (size_t)(bracket - text);
    size_t start = open;
    while (start > from && ProfileIsBlank(text[start - 1]) && text[start - 1] != '\r') --start;
    if (start == from || text[start - 1] == '\n' || text[start - 1] == '\r') return start;
    at = open + 1;
  }
  return length;
}

// Reads the line that starts at `begin` (< length). With `headerOnly` set,
// a line that cannot be a section header is left as kEntry without its name
// and value read: outside the wanted section nothing else matters, and most
// of a file lies outside it.
void ReadLine(const char* text, size_t length, size_t begin, Line* line, int headerOnly) {
  line->begin = begin;
  // A line ends at CR LF, at LF or at a CR alone.
  size_t at = FindLineBreak(text, begin, length);
  line->textEnd = at;
  if (at == length) {
    line->end = length;
  } else if (text[at] == '\r' && at + 1 < length && text[at + 1] == '\n') {
    line->end = at + 2;
  } else {
    line->end = at + 1;
  }
  if (headerOnly) {
    size_t first = begin;
    while (first < line->textEnd && ProfileIsBlank(text[first])) ++first;
    // A NUL before the '[' would end the line's text; then it is no header.
    if (first == line->textEnd || text[first] != '[') {
      line->kind = kEntry;
      line->hasValue = 0;
      line->nameBegin = line->nameEnd = line->valueBegin = line->valueEnd = first;
      return;
    }
  }
  size_t stop = line->textEnd;
  const char* nul = static_cast<const char*>(memchr(text + begin, '\0', stop - begin));
  if (nul != NULL) stop = (size_t)(nul - text);

  size_t first = begin;
  while (first < stop && ProfileIsBlank(text[first])) ++first;
  size_t last = stop;
  while (last > first && ProfileIsBlank(text[last - 1])) --last;
  line->hasValue = 0;
  line->nameBegin = line->nameEnd = line->valueBegin = line->valueEnd = first;
  if (first == last) {
    line->kind = kBlank;
    return;
  }
  if (text[first] == ';') {
    line->kind = kComment;
    return;
  }
  if (text[first] == '[') {
    size_t close = last;
    while (close > first + 1 && text[close - 1] != ']') --close;
    if (close > first + 1) {
      size_t nameBegin = first + 1;
      size_t nameEnd = close - 1;
      while (nameBegin < nameEnd && ProfileIsBlank(text[nameBegin])) ++nameBegin;
      while (nameEnd > nameBegin && ProfileIsBlank(text[nameEnd - 1])) --nameEnd;
      line->kind = kSection;
      line->nameBegin = nameBegin;
      line->nameEnd = nameEnd;
      return;
    }
  }
  line->kind = kEntry;
  line->nameBegin = first;
  const char* equals = static_cast<const char*>(memchr(text + first, '=', last - first));
  if (equals == NULL) {
    line->nameEnd = last;
    return;
  }
  size_t equalsAt = (size_t)(equals - text);
  size_t nameEnd = equalsAt;
  while (nameEnd > first && ProfileIsBlank(text[nameEnd - 1])) --nameEnd;
  size_t valueBegin = equalsAt + 1;
  while (valueBegin < last && ProfileIsBlank(text[valueBegin])) ++valueBegin;
  line->nameEnd = nameEnd;
  line->hasValue = 1;
  line->valueBegin = valueBegin;
  line->valueEnd = last;
}

// A caller's name with its surrounding blanks trimmed.
struct Name {
  const char* text;
  size_t length;
};

Name TrimmedName(const char* name) {
  while (ProfileIsBlank(*name)) ++name;
  size_t length = strlen(name);
  while (length > 0 && ProfileIsBlank(name[length - 1])) --length;
  Name result = {name, length};
  return result;
}

int SameName(const char* text, size_t begin, size_t end, Name name) {
  if (end - begin != name.length) return 0;
  for (size_t i = 0; i < name.length; ++i) {
    if (AsciiLower(text[begin + i]) != AsciiLower(name.text[i])) return 0;
  }
  return 1;
}

// Collects the reader's output. Counts past the capacity so that the
// truncation rule can be applied at the end; stores only what fits.
struct Sink {
  char* buffer;
  uint32_t capacity;
  size_t total;
};

void Put(Sink* sink, const char* bytes, size_t count) {
  if (sink->total < sink->capacity) {
    size_t room = sink->capacity - sink->total;
    memcpy(sink->buffer + sink->total, bytes, count < room ? count : room);
  }
  sink->total += count;
}

// Where the text proper begins: after a UTF-8 mark, if there is one.
size_t TextStart(const char* text, size_t length) {
  return ProfileTextEncoding(text, length) == PROFILE_TEXT_UTF8_MARK ? 3 : 0;
}

}  // namespace

int ProfileTextEncoding(const char* text, size_t length) {
  if (length >= 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0) return PROFILE_TEXT_UTF8_MARK;
  if (length >= 2 && (memcmp(text, "\xff\xfe", 2) == 0 || memcmp(text, "\xfe\xff", 2) == 0)) {
    return PROFILE_TEXT_UTF16;
  }
  return PROFILE_TEXT_PLAIN;
}

namespace {

// The file's first line end, which sets the style of the ones a write adds:
// "\n" for a file without any.
const char* FileLineEnd(const char* text, size_t length, size_t start) {
  if (length <= start) return "\n";
  Line first;
  ReadLine(text, length, start, &first, 1);
  if (first.end - first.textEnd == 2) return "\r\n";
  if (first.end > first.textEnd && text[first.textEnd] == '\r') return "\r";
  return "\n";
}

// The edit of the key's own line `line`: its removal (a null value) or its
// value replaced. 0 when the line already reads so.
int PlanKeyLine(const char* text, size_t length, size_t start, const Line& line, const char* value,
                ProfileEdit* edit) {
  if (value == NULL) {
    edit->cutBegin = line.begin;
    edit->cutEnd = line.end;
    // A lone CR before the line and a LF after it would join into one line
    // end and swallow the blank line the LF ends: keep this line's own line
    // end then, as an empty line.
    if (line.begin > start && text[line.begin - 1] == '\r' && line.end < length &&
        text[line.end] == '\n') {
      edit->cutEnd = line.textEnd;
    }
    return 1;
  }
  // Replace the line's text, keep its line end (or the lack of one).
  const size_t nameLength = line.nameEnd - line.nameBegin;
  const size_t valueLength = strlen(value);
  const size_t oldLength = line.textEnd - line.begin;
  if (oldLength == nameLength + 1 + valueLength && line.nameBegin == line.begin &&
      text[line.begin + nameLength] == '=' &&
      memcmp(text + line.begin + nameLength + 1, value, valueLength) == 0) {
    return 0;
  }
  edit->cutBegin = line.begin;
  edit->cutEnd = line.textEnd;
  edit->keyLine = 1;
  edit->keyText = text + line.nameBegin;
  edit->keyLength = nameLength;
  return 1;
}

// The edit that adds the key's line at `insertAt`: after the section's last
// entry, or, with no section of the name, in a new section at the end.
void PlanNewKey(const char* text, size_t length, size_t start, const char* key, int sectionFound,
                size_t insertAt, int insertAfterLineEnd, ProfileEdit* edit) {
  if (!sectionFound) {
    insertAt = length;
    insertAfterLineEnd = length == start || text[length - 1] == '\n' || text[length - 1] == '\r';
    edit->sectionHeader = 1;
  }
  edit->cutBegin = edit->cutEnd = insertAt;
  edit->lineEndBefore = !insertAfterLineEnd;
  edit->keyLine = 1;
  edit->keyText = key;
  edit->keyLength = strlen(key);
  edit->keyLineEnd = edit->lineEnd;
  if (edit->lineEnd[0] == '\r' && edit->lineEnd[1] == '\0' && insertAt < length &&
      text[insertAt] == '\n') {
    edit->keyLineEnd = "\r\n";
  }
}

}  // namespace

int ProfilePlanEdit(const char* text, size_t length, const char* section, const char* key,
                    const char* value, ProfileEdit* outEdit) {
  if (ProfileTextEncoding(text, length) == PROFILE_TEXT_UTF16) return -1;
  const size_t start = TextStart(text, length);
  const Name sectionName = TrimmedName(section);
  const Name keyName = TrimmedName(key);
  ProfileEdit edit;
  memset(&edit, 0, sizeof edit);
  edit.lineEnd = FileLineEnd(text, length, start);
  int inSection = 0;
  int sectionFound = 0;
  size_t insertAt = length;  // after the section's last entry, or its header
  int insertAfterLineEnd = 1;
  Line line;
  for (size_t at = start; at < length; at = line.end) {
    if (!inSection) {
      at = NextHeaderCandidate(text, length, at);
      if (at == length) break;
    }
    ReadLine(text, length, at, &line, !inSection);
    if (line.kind == kSection) {
      if (inSection) break;  // the next section: ours has ended
      if (!sectionFound && SameName(text, line.nameBegin, line.nameEnd, sectionName)) {
        inSection = sectionFound = 1;
        insertAt = line.end;
        insertAfterLineEnd = line.end > line.textEnd;
      }
      continue;
    }
    if (!inSection || line.kind != kEntry) continue;
    if (SameName(text, line.nameBegin, line.nameEnd, keyName)) {
      if (!PlanKeyLine(text, length, start, line, value, &edit)) return 0;
      *outEdit = edit;
      return 1;
    }
    // Comments and blank lines at the section's end stay after a new key:
    // they usually introduce the next section.
    insertAt = line.end;
    insertAfterLineEnd = line.end > line.textEnd;
  }
  if (value == NULL) return 0;
  PlanNewKey(text, length, start, key, sectionFound, insertAt, insertAfterLineEnd, &edit);
  *outEdit = edit;
  return 1;
}

namespace {
void AddPiece(ProfilePiece* pieces, int* count, const char* data, size_t length) {
  if (length == 0) return;
  pieces[*count].data = data;
  pieces[*count].length = length;
  ++*count;
}
}  // namespace

int ProfileEditPieces(const char* text, size_t length, const char* section, const char* value,
                      const ProfileEdit* edit, ProfilePiece* outPieces) {
  int count = 0;
  const size_t lineEndLength = strlen(edit->lineEnd);
  AddPiece(outPieces, &count, text, edit->cutBegin);
  if (edit->lineEndBefore) AddPiece(outPieces, &count, edit->lineEnd, lineEndLength);
  if (edit->sectionHeader) {
    AddPiece(outPieces, &count, "[", 1);
    AddPiece(outPieces, &count, section, strlen(section));
    AddPiece(outPieces, &count, "]", 1);
    AddPiece(outPieces, &count, edit->lineEnd, lineEndLength);
  }
  if (edit->keyLine) {
    AddPiece(outPieces, &count, edit->keyText, edit->keyLength);
    AddPiece(outPieces, &count, "=", 1);
    AddPiece(outPieces, &count, value, strlen(value));
  }
  if (edit->keyLineEnd != NULL) {
    AddPiece(outPieces, &count, edit->keyLineEnd, strlen(edit->keyLineEnd));
  }
  AddPiece(outPieces, &count, text + edit->cutEnd, length - edit->cutEnd);
  return count;
}

void ProfileSectionReaderBegin(ProfileSectionReader* reader, const char* section, char* buffer,
                               uint32_t capacity) {
  reader->section = section;
  reader->buffer = buffer;
  reader->capacity = capacity;
  reader->total = 0;
  reader->inSection = 0;
  reader->started = 0;
  reader->finished = buffer == NULL || capacity == 0 || section == NULL;
}

int ProfileSectionReaderFeed(ProfileSectionReader* reader, const char* text, size_t length) {
  if (reader->finished) return 0;
  size_t at = 0;
  if (!reader->started) {
    reader->started = 1;
    if (ProfileTextEncoding(text, length) == PROFILE_TEXT_UTF16) {
      reader->finished = 1;
      return 0;
    }
    at = TextStart(text, length);
  }
  const Name sectionName = TrimmedName(reader->section);
  Sink sink = {reader->buffer, reader->capacity, reader->total};
  Line line;
  // Once the output no longer fits, the rest of the section cannot change
  // the result.
  for (; at < length && sink.total < sink.capacity; at = line.end) {
    if (!reader->inSection) {
      at = NextHeaderCandidate(text, length, at);
      if (at == length) break;
    }
    ReadLine(text, length, at, &line, !reader->inSection);
    if (line.kind == kSection) {
      // Only the first section of the name counts.
      if (reader->inSection) {
        reader->finished = 1;
        break;
      }
      reader->inSection = SameName(text, line.nameBegin, line.nameEnd, sectionName);
      continue;
    }
    if (!reader->inSection || line.kind != kEntry) continue;
    Put(&sink, text + line.nameBegin, line.nameEnd - line.nameBegin);
    if (line.hasValue) {
      Put(&sink, "=", 1);
      Put(&sink, text + line.valueBegin, line.valueEnd - line.valueBegin);
    }
    Put(&sink, "", 1);
  }
  reader->total = sink.total;
  if (sink.total >= sink.capacity) reader->finished = 1;
  return !reader->finished;
}

uint32_t ProfileSectionReaderEnd(ProfileSectionReader* reader) {
  char* buffer = reader->buffer;
  const uint32_t capacity = reader->capacity;
  if (buffer == NULL || capacity == 0) return 0;
  if (reader->total == 0) {
    // No entries: an empty list, which reads as two NULs where they fit.
    buffer[0] = '\0';
    if (capacity > 1) buffer[1] = '\0';
    return 0;
  }
  // The final NUL; the whole list fits only if it leaves room to spare, as
  // the system's reader counts a list that fills the buffer exactly as cut.
  if (reader->total + 1 < capacity) {
    buffer[reader->total] = '\0';
    return (uint32_t)reader->total;
  }
  if (capacity < 2) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[capacity - 2] = '\0';
  buffer[capacity - 1] = '\0';
  return capacity - 2;
}

size_t ProfileWholeLinesLength(const char* text, size_t length) {
  size_t at = length;
  // A CR as the last byte may be the first half of a CR LF.
  if (at > 0 && text[at - 1] == '\r') --at;
  while (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') --at;
  return at;
}

uint32_t ProfileReadSectionText(const char* text, size_t length, const char* section, char* buffer,
                                uint32_t capacity) {
  ProfileSectionReader reader;
  ProfileSectionReaderBegin(&reader, section, buffer, capacity);
  ProfileSectionReaderFeed(&reader, text, length);
  return ProfileSectionReaderEnd(&reader);
}

size_t ProfileUtf16ToNarrow(const char* text, size_t length, int bigEndian, char* out) {
  const unsigned char* bytes = (const unsigned char*)text;
  size_t at = 0;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const unsigned unit =
        bigEndian ? (unsigned)bytes[i] << 8 | bytes[i + 1] : (unsigned)bytes[i + 1] << 8 | bytes[i];
    if (unit < 0x80) {
      out[at++] = (char)unit;
    } else if (unit < 0x800) {
      out[at++] = (char)(0xC0 | unit >> 6);
      out[at++] = (char)(0x80 | (unit & 0x3F));
    } else {
      out[at++] = (char)(0xE0 | unit >> 12);
      out[at++] = (char)(0x80 | ((unit >> 6) & 0x3F));
      out[at++] = (char)(0x80 | (unit & 0x3F));
    }
  }
  return at;
}

size_t ProfileNarrowToUtf16(const char* text, size_t length, int bigEndian, char* out) {
  const unsigned char* bytes = (const unsigned char*)text;
  size_t at = 0;
  for (size_t i = 0; i < length;) {
    const unsigned lead = bytes[i];
    unsigned unit;
    if (lead < 0x80) {
      unit = lead;
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < length && (bytes[i + 1] & 0xC0) == 0x80) {
      unit = (lead & 0x1F) << 6 | (unsigned)(bytes[i + 1] & 0x3F);
      i += 2;
    } else if ((lead & 0xF0) == 0xE0 && i + 2 < length && (bytes[i + 1] & 0xC0) == 0x80 &&
               (bytes[i + 2] & 0xC0) == 0x80) {
      unit = (lead & 0x0F) << 12 | (unsigned)(bytes[i + 1] & 0x3F) << 6 |
             (unsigned)(bytes[i + 2] & 0x3F);
      i += 3;
    } else {
      return (size_t)-1;
    }
    out[at++] = (char)(bigEndian ? unit >> 8 : unit & 0xFF);
    out[at++] = (char)(bigEndian ? unit & 0xFF : unit >> 8);
  }
  return at;
}
