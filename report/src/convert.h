// Text from the desktops, in their ANSI code page, to UTF-8, through the
// system's own converter; and file paths to UTF-8 for the outputs. What
// the system converts is in its own file (system_posix.cpp,
// system_win32.cpp).
#ifndef KOLVANE1_REPORT_CONVERT_H
#define KOLVANE1_REPORT_CONVERT_H

#include <filesystem>
#include <string>

namespace report {

// True when this system can convert from `codePage`.
bool CodePageKnown(unsigned codePage);

// One per thread: the converter keeps state between calls.
class Converter {
 public:
  explicit Converter(unsigned codePage);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Appends the UTF-8 form of `in` to `out`. False when some byte sequence
  // is not a character of the code page; each such sequence becomes U+FFFD,
  // so that nothing else of the value is lost.
  bool ToUtf8(const std::string& in, std::string* out);

 private:
  // The same for text that is not ASCII alone, by the system's converter.
  bool FromCodePage(const std::string& in, std::string* out);
  unsigned codePage_;
  void* handle_;
};

// UTF-8 as it is, with every byte that does not form a character replaced
// by U+FFFD: names on a POSIX disk are bytes, and JSON must stay valid.
std::string SanitizeUtf8(const std::string& in);

// A name or path as every output shows it: UTF-8 as it is, and each byte
// that is no part of a UTF-8 character (a POSIX name is any bytes) as the
// four characters \xHH, upper-case hex, so that every output is UTF-8 and
// tells the bytes apart. A name that holds "\x" itself reads the same as
// one escaped: the JSON lines then keep the path's bytes beside it.
std::string EscapedName(const std::string& bytes);

// U+FFFD in UTF-8.
extern const char kReplacementCharacter[];

std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(const std::string& text);

}  // namespace report

#endif  // KOLVANE1_REPORT_CONVERT_H
