// A plain, slow model of profile text for the fuzz targets to check the
// platform layer against: written apart from it, with std::string and no
// offsets, so that the two do not share their mistakes.
#ifndef KOLVANE1_TESTS_FUZZ_PROFILE_MODEL_H
#define KOLVANE1_TESTS_FUZZ_PROFILE_MODEL_H

#include <stdlib.h>

#include <string>
#include <vector>

// A failed invariant stops the fuzzer with the condition and its line.
#define CHECK(condition)                                                               \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      __builtin_fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

namespace model {

inline bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline bool Utf8Marked(const std::string& text) { return text.compare(0, 3, "\xef\xbb\xbf") == 0; }
inline bool Utf16(const std::string& text) {
  return text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0;
}

// The texts of the lines, without their line ends (CR LF, LF, lone CR), and
// without a UTF-8 mark in front of the first.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = Utf8Marked(text) ? 3 : 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

struct Parsed {
  enum Kind { kBlank, kComment, kSection, kEntry } kind;
  std::string name;
  bool hasValue = false;
  std::string value;
};

inline Parsed Parse(std::string line) {
  Parsed p;
  line = Trim(line.substr(0, line.find('\0')));
  if (line.empty()) {
    p.kind = Parsed::kBlank;
  } else if (line[0] == ';') {
    p.kind = Parsed::kComment;
  } else if (line[0] == '[' && line.rfind(']') != std::string::npos && line.rfind(']') > 0) {
    p.kind = Parsed::kSection;
    p.name = Trim(line.substr(1, line.rfind(']') - 1));
  } else {
    p.kind = Parsed::kEntry;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      p.name = line;
    } else {
      p.name = Trim(line.substr(0, eq));
      p.hasValue = true;
      p.value = Trim(line.substr(eq + 1));
    }
  }
  return p;
}

// The entries of the first section named `section`, as the reader lists
// them ("name=value" or the name alone). A UTF-16 text has none.
inline std::vector<std::string> Entries(const std::string& text, const std::string& section) {
  std::vector<std::string> entries;
  if (Utf16(text)) return entries;
  const std::string wanted = Lower(Trim(section));
  bool seen = false, inside = false;
  for (const std::string& line : Lines(text)) {
    Parsed p = Parse(line);
    if (p.kind == Parsed::kSection) {
      if (inside) break;
      if (!seen && Lower(p.name) == wanted) seen = inside = true;
      continue;
    }
    if (inside && p.kind == Parsed::kEntry) {
      entries.push_back(p.hasValue ? p.name + "=" + p.value : p.name);
    }
  }
  return entries;
}

// The entries' names and values, split at the first '='.
inline std::string EntryName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace model

#endif  // KOLVANE1_TESTS_FUZZ_PROFILE_MODEL_H
