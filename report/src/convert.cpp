#include "convert.h"

namespace report {

const char kReplacementCharacter[] = "\xEF\xBF\xBD";

namespace {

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
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
    min = 0x10000;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below the
  // minimum 0x800 for three bytes.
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
      out += kReplacementCharacter;
      // Skips one byte only, so a valid character right after a bad lead byte is still found.
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

std::string EscapedName(const std::string& bytes) {
  if (IsAscii(bytes)) return bytes;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8CharLength(bytes, i);
    if (n == 0) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

bool Converter::ToUtf8(const std::string& in, std::string* out) {
  if (IsAscii(in)) {
    *out += in;
    return true;
  }
  return FromCodePage(in, out);
}

}  // namespace report
