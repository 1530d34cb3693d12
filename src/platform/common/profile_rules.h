// Which section, key and value texts the profile writers accept, on every
// platform.
//
// The status file carries texts that come from outside the client (server
// names, template names). A line break in one of them would start a new line
// of the file and so could plant keys or sections of its own; a key that
// holds "=" or opens with ";" or "[" would read back as something else. Such
// writes are refused whole: the file stays as it was and the writer returns 0.
#ifndef KOLVANE1_PLATFORM_COMMON_PROFILE_RULES_H
#define KOLVANE1_PLATFORM_COMMON_PROFILE_RULES_H

#include <stddef.h>

// The blanks that profile readers trim around names and values: the C
// locale's white space without the line feed, and ^Z (a DOS end-of-file mark
// that old files still carry).
static inline int ProfileIsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

static inline int ProfileHasLineBreak(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\n' || *text == '\r') return 1;
  }
  return 0;
}

// Returns 1 when the write may go ahead. A null value (removal) is allowed;
// a null key, which the system writer reads as "remove the whole section", is
// not offered by this layer.
static inline int ProfileArgumentsAcceptable(const char* section, const char* key,
                                             const char* value) {
  if (section == NULL || key == NULL) return 0;
  if (ProfileHasLineBreak(section) || ProfileHasLineBreak(key)) return 0;
  if (value != NULL && ProfileHasLineBreak(value)) return 0;
  const char* s = section;
  while (ProfileIsBlank(*s)) ++s;
  if (*s == '\0') return 0;
  const char* k = key;
  while (ProfileIsBlank(*k)) ++k;
  if (*k == '\0' || *k == ';' || *k == '[') return 0;
  for (; *k != '\0'; ++k) {
    if (*k == '=') return 0;
  }
  return 1;
}

#endif  // KOLVANE1_PLATFORM_COMMON_PROFILE_RULES_H
