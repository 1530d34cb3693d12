// Fuzz target: the POSIX section reader.
// Input: two bytes of capacity, the section name up to a NUL, then the text.
// Checks: no byte written outside the capacity; the result and the buffer
// follow the reader's contract (two NULs at the end, capacity - 2 when cut);
// the buffer is, byte for byte, what the model's entry list gives under that
// contract; and the same text fed in pieces of whole lines, cut where the
// input's first byte says, gives the same buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/common/profile_text.h"
#include "profile_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t capacity = (uint32_t)data[0] | ((uint32_t)(data[1] & 0x0f) << 8);
  const char* rest = reinterpret_cast<const char*>(data + 2);
  size_t restSize = size - 2;
  const char* nul = static_cast<const char*>(memchr(rest, '\0', restSize));
  if (nul == nullptr) return 0;
  std::string section(rest, nul);
  std::string text(nul + 1, rest + restSize);

  const size_t kGuard = 16;
  std::vector<char> block(capacity + 2 * kGuard, '\x5a');
  char* buffer = block.data() + kGuard;
  // The text in a block of its own, so that ASan sees any read past its end.
  std::vector<char> owned(text.begin(), text.end());
  uint32_t result =
      ProfileReadSectionText(owned.data(), owned.size(), section.c_str(), buffer, capacity);
  for (size_t i = 0; i < kGuard; ++i) {
    CHECK(block[i] == '\x5a');
    CHECK(block[kGuard + capacity + i] == '\x5a');
  }
  if (capacity == 0) {
    CHECK(result == 0);
    return 0;
  }
  if (capacity == 1) {
    CHECK(result == 0 && buffer[0] == '\0');
    return 0;
  }
  CHECK(result <= capacity - 2);
  CHECK(buffer[result] == '\0');
  // The list always ends with two NULs: the last entry's and the final one.
  CHECK(result == 0 ? buffer[1] == '\0'
                    : (buffer[result - 1] == '\0' || buffer[result + 1] == '\0'));

  // In pieces: each one's whole lines go to the reader, the rest is carried
  // over, as the file reader does with its fixed block.
  {
    std::vector<char> pieced(capacity + 2, '\x5a');
    ProfileSectionReader reader;
    ProfileSectionReaderBegin(&reader, section.c_str(), pieced.data(), capacity);
    const size_t step = 1 + data[0] % 13;
    size_t at = 0;
    while (at < owned.size()) {
      size_t end = at + step < owned.size() ? at + step : owned.size();
      size_t whole =
          end == owned.size() ? end - at : ProfileWholeLinesLength(owned.data() + at, end - at);
      // Not even one whole line in this window: widen it to the next line end.
      while (whole == 0 && end < owned.size()) {
        ++end;
        whole =
            end == owned.size() ? end - at : ProfileWholeLinesLength(owned.data() + at, end - at);
      }
      std::vector<char> piece(owned.begin() + (long)at, owned.begin() + (long)(at + whole));
      if (!ProfileSectionReaderFeed(&reader, piece.data(), piece.size())) break;
      at += whole;
    }
    uint32_t piecedResult = ProfileSectionReaderEnd(&reader);
    CHECK(piecedResult == result);
    CHECK(memcmp(pieced.data(), buffer, capacity) == 0);
  }

  std::string list;
  for (const std::string& entry : model::Entries(text, section)) list += entry + '\0';
  list += '\0';
  if (list.size() == 1) {
    CHECK(result == 0 && buffer[0] == '\0' && buffer[1] == '\0');
  } else if (list.size() < capacity) {
    CHECK(result == list.size() - 1);
    CHECK(memcmp(buffer, list.data(), list.size()) == 0);
  } else {
    CHECK(result == capacity - 2);
    CHECK(memcmp(buffer, list.data(), capacity - 2) == 0);
    CHECK(buffer[capacity - 2] == '\0' && buffer[capacity - 1] == '\0');
  }
  return 0;
}
