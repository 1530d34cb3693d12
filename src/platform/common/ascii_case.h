// ASCII case folding: names that the client, its files and the system treat
// alike whatever their case (profile sections and keys, ostra.ini entries,
// the design note's title) are compared by it. Only A-Z fold: a byte of a
// code page above 127 is left as it is, since its case depends on the code
// page and these names are ASCII.
#ifndef KOLVANE1_PLATFORM_COMMON_ASCII_CASE_H
#define KOLVANE1_PLATFORM_COMMON_ASCII_CASE_H

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the two terminated texts differ at most in the case of A-Z.
inline bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = AsciiLower(*a);
    if (x != AsciiLower(*b)) {
      return false;
    }
    if (x == '\0') {
      return true;
    }
  }
}

#endif  // KOLVANE1_PLATFORM_COMMON_ASCII_CASE_H
