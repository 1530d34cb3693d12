// Fuzzes the scan of section Ostra for the replica ID against an independent
// reading of the same rules, written plainly with std::string and the C
// library's own number readers.
//
// Invariants checked on every input:
//  - the scan reads nothing past the length it is given (the input lives in
//    a heap block of exactly that size, so ASan sees any such read);
//  - a result found means a sequence entry and a replica entry with the same
//    number exist among the entries before the first empty one, and the
//    words are those of the first such replica entry;
//  - no result means there is no such pair, and the out value is untouched.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "survey/survey.h"

namespace {

int32_t Decimal(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t Hex(const std::string& field) {
  return static_cast<uint32_t>(strtoul(field.c_str(), nullptr, 16));
}

struct Expected {
  bool found = false;
  uint32_t word1 = 0;
  uint32_t word0 = 0;
};

Expected Reference(const uint8_t* data, size_t size) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    std::string entry(reinterpret_cast<const char*>(data) + start, end - start);
    if (entry.empty()) break;
    entries.push_back(entry);
    start = end + 1;
  }
  Expected e;
  const std::string* sequenceEntry = nullptr;
  for (const std::string& entry : entries) {
    if (entry.size() > 14 && strncasecmp(entry.c_str(), "NewMailSeqNum=", 14) == 0) {
      sequenceEntry = &entry;
      break;
    }
  }
  if (sequenceEntry == nullptr) return e;
  int32_t sequence = Decimal(sequenceEntry->substr(14));
  for (const std::string& entry : entries) {
    if (entry.size() > 31 && strncasecmp(entry.c_str(), "NewMailSeqNum", 13) == 0 &&
        entry[21] == ':' && entry[30] == '=' && Decimal(entry.substr(31)) == sequence) {
      e.found = true;
      e.word1 = Hex(entry.substr(13, 8));
      e.word0 = Hex(entry.substr(22, 8));
      return e;
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 40000) return 0;
  // A copy of exactly `size` bytes: no terminator beyond the length.
  char* exact = static_cast<char*>(malloc(size ? size : 1));
  if (size) memcpy(exact, data, size);

  OcReplicaId id = {{0xA5A5A5A5u, 0x5A5A5A5Au}};
  int result = ScanClientIniSection(exact, static_cast<uint32_t>(size), &id);
  Expected e = Reference(data, size);

  if ((result == 1) != e.found) abort();
  if (e.found) {
    if (id.word[1] != e.word1 || id.word[0] != e.word0) abort();
  } else if (id.word[0] != 0xA5A5A5A5u || id.word[1] != 0x5A5A5A5Au) {
    abort();
  }
  free(exact);
  return 0;
}
