// The names of the temporary files the profile writers put beside a file
// they replace, on every platform: ".kolvane1-<pid>-<16 hex digits>.tmp".
// Distinct enough that a folder's other files are never taken for ours, and
// with the writer's process id, so that a leftover of a process that has died
// can be told from the file of a write still under way.
#ifndef KOLVANE1_PLATFORM_COMMON_TEMPORARY_NAME_H
#define KOLVANE1_PLATFORM_COMMON_TEMPORARY_NAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define PROFILE_TEMPORARY_PREFIX ".kolvane1-"
#define PROFILE_TEMPORARY_SUFFIX ".tmp"

static inline int ProfileTemporaryIsHex(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}

// Returns 1 when `name` (a bare file name) is one of ours, and stores the
// process id it names in *outPid, or 0 for the ".kolvane1-<16 hex>.tmp"
// names of earlier versions, which carry none.
static inline int ProfileIsTemporaryName(const char* name, uint32_t* outPid) {
  const size_t prefixLength = sizeof PROFILE_TEMPORARY_PREFIX - 1;
  const size_t suffixLength = sizeof PROFILE_TEMPORARY_SUFFIX - 1;
  size_t length = strlen(name);
  if (length < prefixLength + 16 + suffixLength) return 0;
  if (memcmp(name, PROFILE_TEMPORARY_PREFIX, prefixLength) != 0) return 0;
  if (memcmp(name + length - suffixLength, PROFILE_TEMPORARY_SUFFIX, suffixLength) != 0) {
    return 0;
  }
  const char* middle = name + prefixLength;
  size_t middleLength = length - prefixLength - suffixLength;
  *outPid = 0;
  if (middleLength == 16) return ProfileTemporaryIsHex(middle, 16);
  // At most ten digits of process id, then '-'.
  if (middleLength < 18 || middleLength > 27 || middle[middleLength - 17] != '-') return 0;
  uint64_t pid = 0;
  for (size_t i = 0; i < middleLength - 17; ++i) {
    if (middle[i] < '0' || middle[i] > '9') return 0;
    pid = pid * 10 + (uint64_t)(middle[i] - '0');
  }
  if (pid == 0 || pid > 0xFFFFFFFFu) return 0;
  *outPid = (uint32_t)pid;
  return ProfileTemporaryIsHex(middle + middleLength - 16, 16);
}

// Writes the 16 hex digits of a name from `draw`, which each writer makes
// unique per draw (a secret or the clocks, mixed with a counter): splitmix64
// spreads it, so that no other user can tell the next name in advance and
// plant a file or link there.
static inline void ProfileTemporarySuffix(uint64_t draw, char* out17) {
  uint64_t mixed = draw;
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
  mixed ^= mixed >> 31;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) out17[i] = kHex[(mixed >> (4 * i)) & 15];
  out17[16] = '\0';
}

// Writes the bare name ".kolvane1-<pid>-<suffix>.tmp" into `out` (capacity
// bytes, terminator included), from the 16 hex digits of
// ProfileTemporarySuffix. Returns its length, or 0 when it does not fit.
static inline size_t ProfileTemporaryName(uint32_t pid, const char* suffix17, char* out,
                                          size_t capacity) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  const size_t prefixLength = sizeof PROFILE_TEMPORARY_PREFIX - 1;
  const size_t suffixLength = sizeof PROFILE_TEMPORARY_SUFFIX - 1;
  const size_t length = prefixLength + count + 1 + 16 + suffixLength;
  if (length + 1 > capacity) return 0;
  char* at = out;
  memcpy(at, PROFILE_TEMPORARY_PREFIX, prefixLength);
  at += prefixLength;
  while (count > 0) *at++ = digits[--count];
  *at++ = '-';
  memcpy(at, suffix17, 16);
  at += 16;
  memcpy(at, PROFILE_TEMPORARY_SUFFIX, suffixLength + 1);
  return length;
}

#endif  // KOLVANE1_PLATFORM_COMMON_TEMPORARY_NAME_H
