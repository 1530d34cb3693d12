// The journal of an in-place write: its layout and checks (journal.h).
#include "platform/common/journal.h"

#include <string.h>

namespace {

const char kProfileJournalMagic[8] = {'K', 'V', '1', 'J', 'R', 'N', 'L', '\n'};

uint64_t ProfileCheckMix(uint64_t state, uint64_t word) {
  state ^= word;
  state *= 0xbf58476d1ce4e5b9ull;
  return state ^ (state >> 29);
}

void ProfileJournalPut64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = (char)(unsigned char)(value >> (8 * i));
}

uint64_t ProfileJournalGet64(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (unsigned char)at[i];
  return value;
}

}  // namespace

void ProfileCheckBegin(ProfileCheck* check) {
  check->state = 0x9e3779b97f4a7c15ull;
  check->word = 0;
  check->held = 0;
  check->total = 0;
}

void ProfileCheckAdd(ProfileCheck* check, const char* data, size_t length) {
  const unsigned char* bytes = (const unsigned char*)data;
  check->total += length;
  while (length > 0 && check->held != 0) {
    check->word |= (uint64_t)*bytes++ << (8 * check->held);
    --length;
    if (++check->held == 8) {
      check->state = ProfileCheckMix(check->state, check->word);
      check->word = 0;
      check->held = 0;
    }
  }
  for (; length >= 8; length -= 8, bytes += 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    check->state = ProfileCheckMix(check->state, word);
  }
  for (; length > 0; --length) check->word |= (uint64_t)*bytes++ << (8 * check->held++);
}

uint64_t ProfileCheckEnd(const ProfileCheck* check) {
  uint64_t state = ProfileCheckMix(check->state, check->word ^ ((uint64_t)check->held << 56));
  return ProfileCheckMix(state, check->total);
}

void ProfileJournalHead(const ProfileJournal* journal, char head[PROFILE_JOURNAL_HEAD_BYTES],
                        ProfileCheck* check) {
  memcpy(head, kProfileJournalMagic, 8);
  ProfileJournalPut64(head + 8, journal->fileId[0]);
  ProfileJournalPut64(head + 16, journal->fileId[1]);
  ProfileJournalPut64(head + 24, journal->oldLength);
  ProfileJournalPut64(head + 32, journal->offset);
  ProfileJournalPut64(head + 40, journal->newLength);
  ProfileJournalPut64(head + 48, journal->prefixCheck);
  ProfileCheckBegin(check);
  ProfileCheckAdd(check, head, 56);
}

void ProfileJournalSeal(char head[PROFILE_JOURNAL_HEAD_BYTES], const ProfileCheck* check) {
  ProfileJournalPut64(head + 56, ProfileCheckEnd(check));
}

uint64_t ProfileCheckOf(const char* data, size_t length) {
  ProfileCheck check;
  ProfileCheckBegin(&check);
  ProfileCheckAdd(&check, data, length);
  return ProfileCheckEnd(&check);
}

int ProfileJournalParse(const char* text, size_t length, ProfileJournal* out) {
  if (length < PROFILE_JOURNAL_HEAD_BYTES || memcmp(text, kProfileJournalMagic, 8) != 0) return 0;
  out->fileId[0] = ProfileJournalGet64(text + 8);
  out->fileId[1] = ProfileJournalGet64(text + 16);
  out->oldLength = ProfileJournalGet64(text + 24);
  out->offset = ProfileJournalGet64(text + 32);
  out->newLength = ProfileJournalGet64(text + 40);
  out->prefixCheck = ProfileJournalGet64(text + 48);
  if (out->offset > out->oldLength || out->offset > out->newLength ||
      out->oldLength - out->offset > length || out->newLength - out->offset > length ||
      ProfileJournalBytes(out) != length) {
    return 0;
  }
  ProfileCheck check;
  ProfileCheckBegin(&check);
  ProfileCheckAdd(&check, text, 56);
  ProfileCheckAdd(&check, text + PROFILE_JOURNAL_HEAD_BYTES, length - PROFILE_JOURNAL_HEAD_BYTES);
  if (ProfileCheckEnd(&check) != ProfileJournalGet64(text + 56)) return 0;
  out->oldTail = text + PROFILE_JOURNAL_HEAD_BYTES;
  out->newTail = out->oldTail + (out->oldLength - out->offset);
  return 1;
}

ProfileJournalVerdict ProfileJournalJudge(const ProfileJournal* journal, const char* text,
                                          size_t length) {
  const uint64_t offset = journal->offset;
  const uint64_t oldLength = journal->oldLength;
  const uint64_t newLength = journal->newLength;
  const uint64_t shorter = oldLength < newLength ? oldLength : newLength;
  const uint64_t longer = oldLength < newLength ? newLength : oldLength;
  if (length < shorter || length > longer ||
      ProfileCheckOf(text, (size_t)offset) != journal->prefixCheck) {
    return kProfileJournalForeign;
  }
  int whole = length >= newLength;
  for (uint64_t i = offset; i < length; ++i) {
    const char c = text[i];
    // Past the new text's end the write puts padding (in a UTF-16 file its
    // code units, a NUL byte beside each); earlier releases padded with
    // line ends, which a journal of theirs still finds.
    const int pad = c == PROFILE_PAD_CHAR || c == '\n' || c == '\0';
    if (i < newLength ? c == journal->newTail[i - offset] : pad) continue;
    whole = 0;
    // Past the old text's end a writer may have taken the room first, as
    // line ends, before it wrote the text.
    if (i < oldLength ? c != journal->oldTail[i - offset] : !pad) return kProfileJournalForeign;
  }
  return whole ? kProfileJournalNewWhole : kProfileJournalPutBack;
}

size_t ProfilePadStart(const char* data, size_t length) {
  const unsigned char* bytes = (const unsigned char*)data;
  if (length >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    // An odd length is no whole UTF-16 text: no writer of ours padded it.
    if (length % 2 != 0) return length;
    const size_t low = bytes[0] == 0xFF ? 0 : 1;  // where a unit's low byte lies
    size_t start = length;
    while (start > 2 && bytes[start - 2 + low] == PROFILE_PAD_CHAR && bytes[start - 1 - low] == 0) {
      start -= 2;
    }
    return start;
  }
  size_t start = length;
  while (start > 0 && data[start - 1] == PROFILE_PAD_CHAR) --start;
  return start;
}

size_t ProfileCommonStart(const char* old, size_t oldLength, const char* piece, size_t pieceLength,
                          size_t at) {
  if (piece == old + at && at + pieceLength <= oldLength) return pieceLength;
  size_t i = 0;
  while (i < pieceLength && at + i < oldLength && piece[i] == old[at + i]) ++i;
  return i;
}
