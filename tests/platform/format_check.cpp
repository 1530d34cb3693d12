// PlatformFormat with every conversion the extension's messages and paths
// use, on the build's own C runtime (under Wine on Windows): the text, the
// length, and how a text that does not fit is cut. A plain program, so that
// the same table runs on both builds; it prints each failed case and exits
// non-zero.
#include <stdio.h>
#include <string.h>

#include "platform/common/format.h"

namespace {

int g_failures = 0;

const size_t kBufferBytes = 64;

void Expect(const char* label, const char* buffer, int length, const char* text, int wantLength,
            bool cut) {
  bool lengthOk = cut ? length >= wantLength : length == wantLength;
  // Bounded: a faulty formatter may leave the buffer unterminated.
  size_t got = strnlen(buffer, kBufferBytes);
  if (got == kBufferBytes || strcmp(buffer, text) != 0 || !lengthOk) {
    fprintf(stderr, "%s: got \"%.*s\"%s (%d), expected \"%s\" (%s%d)\n", label, (int)got, buffer,
            got == kBufferBytes ? ", unterminated" : "", length, text, cut ? "at least " : "",
            wantLength);
    ++g_failures;
  }
}

}  // namespace

int main() {
  char buffer[kBufferBytes];
  // Each format as the extension writes it; the call fills the buffer before
  // Check reads it.
  auto Check = [&buffer](const char* label, int length, const char* expected) {
    Expect(label, buffer, length, expected, static_cast<int>(strlen(expected)), false);
  };
  Check("status %hu",
        PlatformFormat(buffer, sizeof buffer, "%s failed, error code = %hu.", "Open",
                       static_cast<unsigned short>(65535)),
        "Open failed, error code = 65535.");
  Check("negative %ld", PlatformFormat(buffer, sizeof buffer, "was %ld seconds ago.", -86400L),
        "was -86400 seconds ago.");
  Check("largest %ld", PlatformFormat(buffer, sizeof buffer, "%ld", 2147483647L), "2147483647");
  Check("replica %08X", PlatformFormat(buffer, sizeof buffer, "%08X:%08X", 0x1A2Bu, 0xDEADBEEFu),
        "00001A2B:DEADBEEF");
  Check("time %04d%02d",
        PlatformFormat(buffer, sizeof buffer, "%04d%02d%02d%02d%02d", 2026, 12, 2, 5, 0),
        "202612020500");
  Check("path %s", PlatformFormat(buffer, sizeof buffer, "%s\\kolvane1.log", "C:\\Data"),
        "C:\\Data\\kolvane1.log");
  Check("quoted %s",
        PlatformFormat(buffer, sizeof buffer, "%s set to \"%s\".", "Cluster servers", ""),
        "Cluster servers set to \"\".");

  // Cutting: the text keeps capacity - 1 bytes and its terminator, and
  // nothing past the capacity is touched.
  struct Row {
    const char* label;
    const char* format;
    const char* argument;
    size_t capacity;
    const char* expected;
    int length;
    bool cut;
  };
  const Row rows[] = {
      {"fits with room", "%s", "abcdefg", 9, "abcdefg", 7, false},
      {"fits to the byte", "%s", "abcdefg", 8, "abcdefg", 7, false},
      {"one byte over", "%s", "abcdefgh", 8, "abcdefg", 8, true},
      {"far over", "%s!", "abcdefghijklmnop", 8, "abcdefg", 8, true},
      {"capacity one", "%s", "abc", 1, "", 1, true},
  };
  for (const Row& row : rows) {
    memset(buffer, 'x', sizeof buffer);
    int length = PlatformFormat(buffer, row.capacity, row.format, row.argument);
    Expect(row.label, buffer, length, row.expected, row.length, row.cut);
    if (buffer[row.capacity] != 'x') {
      fprintf(stderr, "%s: wrote past the capacity\n", row.label);
      ++g_failures;
    }
  }
  return g_failures == 0 ? 0 : 1;
}
