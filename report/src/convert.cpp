#include "convert.h"

#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <iconv.h>
#endif

namespace report {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

bool IsAscii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Length of the UTF-8 character at s[i], or 0 when the bytes there are not one.
size_t Utf8CharLength(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  unsigned code;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; code = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; code = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; code = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string SanitizeUtf8(const std::string& in) {
  if (IsAscii(in)) return in;
  std::string out;
  out.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size();) {
    size_t n = Utf8CharLength(in, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

#ifdef _WIN32

bool CodePageKnown(unsigned codePage) { return IsValidCodePage(codePage) != 0; }

Converter::Converter(unsigned codePage) : codePage_(codePage), handle_(nullptr) {}
Converter::~Converter() {}

namespace {

std::string WideToUtf8(const wchar_t* text, int length) {
  if (length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
  return out;
}

}  // namespace

bool Converter::ToUtf8(const std::string& in, std::string* out) {
  if (IsAscii(in)) {
    *out += in;
    return true;
  }
  int length = int(in.size());
  bool clean = true;
  int size = MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, in.data(), length, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (size <= 0) {
    // The system's own substitution, U+FFFD or the code page's default
    // character, keeps the rest of the value readable.
    clean = false;
    flags = 0;
    size = MultiByteToWideChar(codePage_, 0, in.data(), length, nullptr, 0);
  }
  if (size <= 0) {
    *out += kReplacement;
    return false;
  }
  std::wstring wide(size_t(size), L'\0');
  MultiByteToWideChar(codePage_, flags, in.data(), length, &wide[0], size);
  *out += WideToUtf8(wide.data(), size);
  return clean;
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return WideToUtf8(w.data(), int(w.size()));
}

std::filesystem::path Utf8ToPath(const std::string& text) {
  if (text.empty()) return std::filesystem::path();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], size);
  return std::filesystem::path(wide);
}

#else

namespace {

std::string IconvName(unsigned codePage) {
  if (codePage == 65001) return "UTF-8";
  if (codePage == 20127) return "ASCII";
  return "CP" + std::to_string(codePage);
}

}  // namespace

bool CodePageKnown(unsigned codePage) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codePage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

Converter::Converter(unsigned codePage) : codePage_(codePage), handle_(nullptr) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codePage_).c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) handle_ = cd;
}

Converter::~Converter() {
  if (handle_ != nullptr) iconv_close(static_cast<iconv_t>(handle_));
}

bool Converter::ToUtf8(const std::string& in, std::string* out) {
  if (IsAscii(in)) {
    *out += in;
    return true;
  }
  if (handle_ == nullptr) {
    *out += SanitizeUtf8(in);
    return false;
  }
  iconv_t cd = static_cast<iconv_t>(handle_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  bool clean = true;
  std::string input = in;
  char* src = &input[0];
  size_t srcLeft = input.size();
  char chunk[256];
  while (true) {
    char* dst = chunk;
    size_t dstLeft = sizeof chunk;
    size_t rc = iconv(cd, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
    out->append(chunk, size_t(dst - chunk));
    if (rc != size_t(-1)) {
      if (srcLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ or a sequence cut short at the end: skip one byte and go on.
    clean = false;
    *out += kReplacement;
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (srcLeft == 0) break;
  }
  return clean;
}

std::string PathToUtf8(const std::filesystem::path& path) { return SanitizeUtf8(path.native()); }

std::filesystem::path Utf8ToPath(const std::string& text) { return std::filesystem::path(text); }

#endif

}  // namespace report
