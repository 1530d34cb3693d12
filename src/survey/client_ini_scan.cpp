// The scan of section Ostra of ostra.ini for the mail database's replica ID.
//
// The client keeps, in section Ostra of ostra.ini, a new-mail sequence number
// ("NewMailSeqNum=7") and beside it entries that carry the replica ID of the
// mail database in their names ("NewMailSeqNum85257A2B:0047C0DE=7"). The
// entry whose number matches the sequence number names the database in use.
// Pure text work, kept apart from the file lookup so that it can be tested
// as a table and fuzzed on its own.
#include <string.h>

#include "platform/common/ascii_case.h"
#include "survey/survey.h"

namespace {

const char kSequencePrefix[] = "NewMailSeqNum=";  // 14 characters
const char kReplicaPrefix[] = "NewMailSeqNum";    // 13 characters

// Layout of a replica entry: prefix, word 1, ":", word 0, "=", number.
const uint32_t kWord1At = 13;
const uint32_t kColonAt = 21;
const uint32_t kWord0At = 22;
const uint32_t kEqualsAt = 30;
const uint32_t kNumberAt = 31;
const uint32_t kHexDigits = 8;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithIgnoringCase(const char* text, uint32_t length, const char* prefix,
                            uint32_t prefixLength) {
  if (length < prefixLength) {
    return false;
  }
  for (uint32_t i = 0; i < prefixLength; ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) {
      return false;
    }
  }
  return true;
}

// Length of the entry at `entry`, never looking at or past `end`.
uint32_t EntryLength(const char* entry, const char* end) {
  const char* p = entry;
  while (p < end && *p != '\0') {
    ++p;
  }
  return static_cast<uint32_t>(p - entry);
}

uint32_t EntryHexField(const char* entry, uint32_t at) {
  char field[kHexDigits + 1];
  memcpy(field, entry + at, kHexDigits);
  field[kHexDigits] = '\0';
  return ReadHexNumber(field);
}

// The decimal reading of the characters from `p` up to `end` (or an earlier
// NUL): an entry cut by the profile reader may lack its terminator.
int32_t ReadDecimalSpan(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) {
    ++p;
  }
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = (*p == '-');
    ++p;
  }
  // The magnitude is clamped to the 32-bit range, as the client's own 32-bit
  // reading of these numbers does.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > limit) {
      value = limit;
    }
    ++p;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

int32_t ReadDecimalNumber(const char* text) { return ReadDecimalSpan(text, text + strlen(text)); }

uint32_t ReadHexNumber(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexValue(p[2]) >= 0) {
    p += 2;
  }
  uint32_t value = 0;
  for (int digit = HexValue(*p); digit >= 0; digit = HexValue(*++p)) {
    value = value * 16u + static_cast<uint32_t>(digit);
  }
  return negative ? 0u - value : value;
}

int ScanClientIniSection(const char* section, uint32_t length, OcReplicaId* outReplicaId) {
  const char* end = section + length;
  if (length == 0 || section[0] == '\0') {
    return 0;
  }

  bool haveSequence = false;
  int32_t sequence = 0;
  for (const char* entry = section; entry < end;) {
    uint32_t n = EntryLength(entry, end);
    if (n == 0) {
      break;
    }
    if (n > 14 && StartsWithIgnoringCase(entry, n, kSequencePrefix, 14)) {
      sequence = ReadDecimalSpan(entry + 14, entry + n);
      haveSequence = true;
      break;
    }
    entry += n + 1;
  }
  if (!haveSequence) {
    return 0;
  }

  for (const char* entry = section; entry < end;) {
    uint32_t n = EntryLength(entry, end);
    if (n == 0) {
      break;
    }
    if (n > kNumberAt && StartsWithIgnoringCase(entry, n, kReplicaPrefix, 13) &&
        entry[kColonAt] == ':' && entry[kEqualsAt] == '=' &&
        ReadDecimalSpan(entry + kNumberAt, entry + n) == sequence) {
      outReplicaId->word[1] = EntryHexField(entry, kWord1At);
      outReplicaId->word[0] = EntryHexField(entry, kWord0At);
      return 1;
    }
    entry += n + 1;
  }
  return 0;
}
