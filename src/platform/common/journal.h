// The journal of an in-place write, on every platform: a file beside the
// status file, "<name>.journal", that holds the bytes the write is about to
// change, before and after, so that a writer killed half-way leaves a file
// that the next writer can put back whole.
//
// An in-place write first writes and flushes the journal, then changes the
// file, then removes the journal. The next writer, before it reads the file,
// settles a journal it finds (ours by owner, for this very file):
// - the file holds the new text whole, followed by nothing or by padding
//   (PROFILE_PAD_CHAR below): the padding is cut;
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

#define PROFILE_JOURNAL_SUFFIX ".journal"
#define PROFILE_JOURNAL_SUFFIX_WIDE L".journal"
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

void ProfileCheckBegin(ProfileCheck* check);
void ProfileCheckAdd(ProfileCheck* check, const char* data, size_t length);
uint64_t ProfileCheckEnd(const ProfileCheck* check);
// The check of one block.
uint64_t ProfileCheckOf(const char* data, size_t length);

// The journal's size: its head and the two tails.
static inline uint64_t ProfileJournalBytes(const ProfileJournal* journal) {
  return PROFILE_JOURNAL_HEAD_BYTES + (journal->oldLength - journal->offset) +
         (journal->newLength - journal->offset);
}

// Fills the head's first 56 bytes and starts `check` over them; the writer
// then adds the two tails to it, in order, and seals the head.
void ProfileJournalHead(const ProfileJournal* journal, char head[PROFILE_JOURNAL_HEAD_BYTES],
                        ProfileCheck* check);

void ProfileJournalSeal(char head[PROFILE_JOURNAL_HEAD_BYTES], const ProfileCheck* check);

// Reads a journal file's whole text. Returns 1, with `out` set (its tails
// pointing into `text`), when it is whole; 0 when it is cut short or not a
// journal at all.
int ProfileJournalParse(const char* text, size_t length, ProfileJournal* out);

// What the next writer does with a file its journal describes.
enum ProfileJournalVerdict {
  kProfileJournalNewWhole,  // the new text, whole: cut to the new length
  kProfileJournalPutBack,   // old and new bytes mixed: write the old ones back
  kProfileJournalForeign,   // not a text the write left: leave the file alone
};

// The verdict on the file's whole text now.
ProfileJournalVerdict ProfileJournalJudge(const ProfileJournal* journal, const char* text,
                                          size_t length);

// The padding of an in-place write: a shorter text is written padded up to
// the old length, then cut. A kill between the two, in a folder where no
// journal can be made, leaves the padding, which the next writer must tell
// from the file's own bytes to remove it. Line ends cannot be told from
// blank lines a user left. Vertical tabs (0x0B) can: every reader of ours
// and the system's pass over them as blanks (the differential test holds
// this to Wine's), and no editor writes one. In a UTF-16 file they are code
// units (0x0B and a NUL).
#define PROFILE_PAD_CHAR '\v'

// Where the padding a killed in-place write left at the end of the file's
// raw text begins: `length` when there is none. Only a run of padding at
// the very end is taken, after the mark of a UTF-16 file, in whole code
// units of its byte order.
size_t ProfilePadStart(const char* data, size_t length);

// How many bytes of `piece`, a piece of the new text that starts at `at`,
// are those of the old text there. A piece that is the old text's own bytes
// at the same place (the part before an edit) is taken whole unread.
size_t ProfileCommonStart(const char* old, size_t oldLength, const char* piece, size_t pieceLength,
                          size_t at);

#endif  // KOLVANE1_PLATFORM_COMMON_JOURNAL_H
