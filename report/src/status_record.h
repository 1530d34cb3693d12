// One desktop's status file: the keys as read, and what is wrong with them.
#ifndef KOLVANE1_REPORT_STATUS_RECORD_H
#define KOLVANE1_REPORT_STATUS_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace report {

// The extension's status keys (kMailServer, kLastReplication, ...), in the
// order in which a survey writes them: rows and columns follow it. A key the
// extension's table gains is read and shown with the others; the checks of
// values and of keys side by side (CheckKeys) name each key they judge.
enum Key {
#define KV_STATUS_KEY(name, words, form, writes, removes) k##name,
#include "statusfile/status_keys.inc"
#undef KV_STATUS_KEY
  kKeyCount
};
extern const char* const kKeyNames[kKeyCount];

enum ProblemKind {
  kMissing,       // the path names nothing
  kUnreadable,    // it exists but cannot be opened or read
  kHuge,          // larger than kMaxStatusFileBytes
  kBinary,        // holds a NUL byte
  kNoSection,     // no MailReplication section, or one without entries
  kDuplicateKey,  // a key twice in the section; the first one counts
  kMissingKey,    // a key that the other keys say must be there
  kBadValue,      // a value outside what the key can hold
  kInconsistent,  // keys that no survey leaves side by side
  kBadEncoding,   // a value that is not text in the desktops' code page
  kTruncated,     // the last line has no line end: the file was cut short
  kProblemKindCount
};
extern const char* const kProblemNames[kProblemKindCount];

struct Problem {
  ProblemKind kind;
  std::string detail;  // ASCII, names the key; values are never quoted here
};

// The library's file is a few hundred bytes; anything this big is not its,
// and reading it whole would let one stray file hold a thread's memory.
constexpr size_t kMaxStatusFileBytes = 1 << 20;

extern const char kNoLocalReplica[];

struct StatusRecord {
  bool present[kKeyCount] = {};
  std::string value[kKeyCount];  // the file's 8-bit text, unconverted
  // The file was UTF-16 and its values are UTF-8 already: no code page
  // applies to them.
  bool utf8 = false;
  std::vector<Problem> problems;

  void Clear();
  void Add(ProblemKind kind, std::string detail) { problems.push_back({kind, std::move(detail)}); }
};

// Reads the section from a file's whole text (at most kMaxStatusFileBytes,
// without NUL bytes) and checks the keys. `scratch` is reused between calls.
void ReadStatusText(const char* text, size_t length, StatusRecord* record,
                    std::vector<char>* scratch);

// Reads a whole file's bytes: a UTF-16 file (by its mark) is converted
// first; then a NUL byte makes it binary, a missing final line end
// truncated, and the rest is ReadStatusText's. `wide` is reused between calls.
void ReadStatusBytes(const char* data, size_t length, StatusRecord* record,
                     std::vector<char>* scratch, std::string* wide);

// Appends one character as UTF-8.
void AppendUtf8(unsigned code, std::string* out);

// UTF-16 text after its mark (little-endian or big-endian) as UTF-8; false
// when it held an unpaired surrogate or an odd byte, each of which became
// U+FFFD.
bool Utf16ToUtf8(const char* data, size_t length, bool bigEndian, std::string* out);

// Checks the keys of a record whose values are in place.
void CheckKeys(StatusRecord* record);

// A twelve-digit local time, as minutes since 0001-01-01 00:00 of the
// proleptic Gregorian calendar; false when the text is not a real date and
// time in that form.
bool ParseStatusTime(const std::string& text, int64_t* minutes);

}  // namespace report

#endif  // KOLVANE1_REPORT_STATUS_RECORD_H
