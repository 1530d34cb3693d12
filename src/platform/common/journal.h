// The journal of an in-place write, on every platform: a file beside the
// status file, "<name>.journal", that holds the bytes the write is about to
// change, before and after, so that a writer killed half-way leaves a file
// that the next writer can put back whole.
//
// An in-place write first writes and flushes the journal, then changes the
// file, then removes the journal. The next writer, before it reads the file,
// settles a journal it finds (ours by owner, for this very file):
// - the file holds the new text whole, followed by nothing or by padding
//   line ends: the padding is cut;
// - the file is, byte by byte, the old text or the new one (a write cut
//   off between two pages): the old bytes are written back and the file cut
//   to its old length;
// - anything else (a file made anew under the same number, a text someone
//   else wrote since): the file is none of the journal's, and is left as it
//   is;
// and removes the journal. A journal whose own writing was cut short fails
// its check and is removed: the file was not touched yet.
//
// Layout (numbers little-endian): a head of 64 bytes, then the old text
// from `offset` to the old length, then the new text from `offset` to the
// new length.
//    0  magic "KV1JRNL\n"
//    8  the file's identity: device or volume, then file number (2 x 8)
//   24  old length
//   32  offset: where the new text first differs from the old
//   40  new length
//   48  check of the bytes before `offset`, which the two texts share
//   56  check of bytes 0..55 and of all that follows the head
// The checks are there to tell a whole journal from a cut one, and this
// file's text from another, not to stand against a forger: a journal is
// only read when it belongs to the writer's own user.
#ifndef KOLVANE1_PLATFORM_COMMON_JOURNAL_H
#define KOLVANE1_PLATFORM_COMMON_JOURNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define PROFILE_JOURNAL_SUFFIX ".journal"
#define PROFILE_JOURNAL_HEAD_BYTES 64

struct ProfileJournal {
  uint64_t fileId[2];
  uint64_t oldLength;
  uint64_t offset;
  uint64_t newLength;
  uint64_t prefixCheck;
  const char* oldTail;  // the old text from `offset` on (parsed journals)
  const char* newTail;  // the new text from `offset` on
};

// A running check over bytes that arrive in pieces of any length: eight
// bytes at a time, each word mixed in by a multiply, so that it costs a
// fraction of the write it guards.
struct ProfileCheck {
  uint64_t state;
  uint64_t word;
  unsigned held;  // bytes of `word` filled so far
  uint64_t total;
};

static inline void ProfileCheckBegin(ProfileCheck* check) {
  check->state = 0x9e3779b97f4a7c15ull;
  check->word = 0;
  check->held = 0;
  check->total = 0;
}

static inline uint64_t ProfileCheckMix(uint64_t state, uint64_t word) {
  state ^= word;
  state *= 0xbf58476d1ce4e5b9ull;
  return state ^ (state >> 29);
}

static inline void ProfileCheckAdd(ProfileCheck* check, const char* data, size_t length) {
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

static inline uint64_t ProfileCheckEnd(const ProfileCheck* check) {
  uint64_t state = ProfileCheckMix(check->state, check->word ^ ((uint64_t)check->held << 56));
  return ProfileCheckMix(state, check->total);
}

static inline void ProfileJournalPut64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = (char)(unsigned char)(value >> (8 * i));
}

static inline uint64_t ProfileJournalGet64(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (unsigned char)at[i];
  return value;
}

static const char kProfileJournalMagic[8] = {'K', 'V', '1', 'J', 'R', 'N', 'L', '\n'};

// The journal's size: its head and the two tails.
static inline uint64_t ProfileJournalBytes(const ProfileJournal* journal) {
  return PROFILE_JOURNAL_HEAD_BYTES + (journal->oldLength - journal->offset) +
         (journal->newLength - journal->offset);
}

// Fills the head's first 56 bytes and starts `check` over them; the writer
// then adds the two tails to it, in order, and seals the head.
static inline void ProfileJournalHead(const ProfileJournal* journal,
                                      char head[PROFILE_JOURNAL_HEAD_BYTES], ProfileCheck* check) {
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

static inline void ProfileJournalSeal(char head[PROFILE_JOURNAL_HEAD_BYTES],
                                      const ProfileCheck* check) {
  ProfileJournalPut64(head + 56, ProfileCheckEnd(check));
}

static inline uint64_t ProfileCheckOf(const char* data, size_t length) {
  ProfileCheck check;
  ProfileCheckBegin(&check);
  ProfileCheckAdd(&check, data, length);
  return ProfileCheckEnd(&check);
}

// Reads a journal file's whole text. Returns 1, with `out` set (its tails
// pointing into `text`), when it is whole; 0 when it is cut short or not a
// journal at all.
static inline int ProfileJournalParse(const char* text, size_t length, ProfileJournal* out) {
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

// What the next writer does with a file its journal describes, given the
// file's whole text now.
enum ProfileJournalVerdict {
  kProfileJournalNewWhole,  // the new text, whole: cut to the new length
  kProfileJournalPutBack,   // old and new bytes mixed: write the old ones back
  kProfileJournalForeign,   // not a text the write left: leave the file alone
};

static inline ProfileJournalVerdict ProfileJournalJudge(const ProfileJournal* journal,
                                                        const char* text, size_t length) {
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
    // Past the new text's end the write puts padding line ends.
    const char fresh = i < newLength ? journal->newTail[i - offset] : '\n';
    if (c == fresh) continue;
    whole = 0;
    if (i >= oldLength || c != journal->oldTail[i - offset]) return kProfileJournalForeign;
  }
  return whole ? kProfileJournalNewWhole : kProfileJournalPutBack;
}

// How many bytes of `piece`, a piece of the new text that starts at `at`,
// are those of the old text there. A piece that is the old text's own bytes
// at the same place (the part before an edit) is taken whole unread.
static inline size_t ProfileCommonStart(const char* old, size_t oldLength, const char* piece,
                                        size_t pieceLength, size_t at) {
  if (piece == old + at && at + pieceLength <= oldLength) return pieceLength;
  size_t i = 0;
  while (i < pieceLength && at + i < oldLength && piece[i] == old[at + i]) ++i;
  return i;
}

#endif  // KOLVANE1_PLATFORM_COMMON_JOURNAL_H
