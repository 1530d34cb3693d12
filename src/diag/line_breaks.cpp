/*
 * Copies are cut and terminated first, because the in-place blanking stops only at a NUL.
 */
#include "diag/line_breaks.h"

void BlankLineBreaks(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      *p = ' ';
    }
  }
}

void CopyWithoutLineBreaks(const char* text, char* out, size_t capacity) {
  if (capacity == 0) {
    return;
  }
  size_t i = 0;
  // Capacity 4 takes at most 3 characters, leaving one byte for the terminator.
  for (; i + 1 < capacity && text[i] != '\0'; ++i) {
    out[i] = text[i];
  }
  out[i] = '\0';
  BlankLineBreaks(out);
}
