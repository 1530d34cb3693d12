// Runs profile-file cases through this build's platform layer and prints
// what happened, so that a POSIX run and a Windows run (under Wine, with the
// system's own profile functions) can be compared line by line; see
// differential.py and differential_cases.txt.
//
// Usage: profile_differential CASES WORKFOLDER [system]
// With "system" (Windows only) the writes go to the system's own
// WritePrivateProfileStringA instead of this build's layer: the reference
// that both of our writers are compared with.
// Case file: one directive a line, fields separated by blanks, each field
// escaped (\s blank, \t, \r, \n, \0, \\, \xHH; "-" alone is a null value,
// "~" alone an empty text):
//   case NAME              starts a case; its file is WORKFOLDER/NAME.ini
//   file CONTENT           the file's content before the first operation
//   file+ CONTENT          appended to it
//   repeat COUNT CONTENT   appended COUNT times, every '#' replaced by the
//                          repetition's number (0, 1, ...)
//   write SECTION KEY VALUE
//   read SECTION CAPACITY
//   readonly               makes the file read-only (Windows: its attribute)
//   differs WHAT REASON... (read by differential.py only)
// Output: "case NAME", then one line per operation, then "file CONTENT" or
// "file -" when there is no file, every field escaped the same way.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

bool Unescape(const std::string& field, std::string* out) {
  out->clear();
  if (field == "~") return true;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= field.size()) return false;
    switch (field[i]) {
      case 's': *out += ' '; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'n': *out += '\n'; break;
      case '0': *out += '\0'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        if (i + 2 >= field.size()) return false;
        *out += static_cast<char>(std::strtol(field.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string Escape(const std::string& text) {
  if (text.empty()) return "~";
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += "\\s";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The path as this build's layer takes it: Windows paths under Wine, whose
// drive Z: is the POSIX root.
std::string LayerPath(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name + ".ini";
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *out = content.str();
  return true;
}

struct Case {
  std::string name;
  std::string path;      // as the layer takes it
  std::string filePath;  // as the C library takes it
  bool open = false;
};

// Makes the file writable again, so that the next run can remove it.
void MakeWritable(const Case& current) {
#ifdef _WIN32
  SetFileAttributesA(current.path.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
  chmod(current.filePath.c_str(), 0644);
#endif
}

bool g_systemWriter = false;

int Write(const char* section, const char* key, const char* value, const char* path) {
#ifdef _WIN32
  if (g_systemWriter) return WritePrivateProfileStringA(section, key, value, path) ? 1 : 0;
#endif
  return PlatformWriteProfileString(section, key, value, path);
}

void FinishCase(Case* current) {
  if (!current->open) return;
  std::string content;
  if (ReadFile(current->filePath, &content)) {
    std::printf("file %s\n", Escape(content).c_str());
  } else {
    std::printf("file -\n");
  }
  MakeWritable(*current);
  current->open = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[3]) == "system") {
#ifdef _WIN32
    g_systemWriter = true;
#else
    std::fprintf(stderr, "%s: the system's writer exists on Windows only\n", argv[0]);
    return 2;
#endif
  } else if (argc != 3) {
    std::fprintf(stderr, "usage: %s CASES WORKFOLDER [system]\n", argv[0]);
    return 2;
  }
  std::ifstream cases(argv[1]);
  if (!cases) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 2;
  }
  const std::string folder = argv[2];
  Case current;
  std::string line;
  int number = 0;
  while (std::getline(cases, line)) {
    ++number;
    std::istringstream fields(line);
    std::vector<std::string> raw;
    for (std::string field; fields >> field;) raw.push_back(field);
    if (raw.empty() || raw[0][0] == '#') continue;
    const std::string& directive = raw[0];
    std::vector<std::string> text(raw.size());
    for (size_t i = 1; i < raw.size() && directive != "differs"; ++i) {
      if (!Unescape(raw[i], &text[i])) {
        std::fprintf(stderr, "%s:%d: bad escape in \"%s\"\n", argv[1], number, raw[i].c_str());
        return 2;
      }
    }
    auto need = [&](size_t count) {
      if (raw.size() == count) return true;
      std::fprintf(stderr, "%s:%d: %s takes %zu fields\n", argv[1], number, directive.c_str(),
                   count - 1);
      return false;
    };
    if (directive == "case") {
      if (!need(2)) return 2;
      FinishCase(&current);
      current.name = raw[1];
      current.path = LayerPath(folder, raw[1]);
      current.filePath = folder + "/" + raw[1] + ".ini";
      current.open = true;
      std::remove(current.filePath.c_str());
      std::printf("case %s\n", raw[1].c_str());
    } else if (!current.open) {
      std::fprintf(stderr, "%s:%d: %s before any case\n", argv[1], number, directive.c_str());
      return 2;
    } else if (directive == "file") {
      if (!need(2)) return 2;
      std::ofstream out(current.filePath, std::ios::binary | std::ios::trunc);
      out << text[1];
    } else if (directive == "file+") {
      if (!need(2)) return 2;
      std::ofstream out(current.filePath, std::ios::binary | std::ios::app);
      out << text[1];
    } else if (directive == "repeat") {
      if (!need(3)) return 2;
      std::ofstream out(current.filePath, std::ios::binary | std::ios::app);
      long count = std::strtol(text[1].c_str(), nullptr, 10);
      for (long i = 0; i < count; ++i) {
        std::string piece;
        for (char c : text[2]) piece += c == '#' ? std::to_string(i) : std::string(1, c);
        out << piece;
      }
    } else if (directive == "write") {
      if (!need(4)) return 2;
      const char* value = raw[3] == "-" ? nullptr : text[3].c_str();
      int result = Write(text[1].c_str(), text[2].c_str(), value, current.path.c_str());
      std::printf("write %s %s %s -> %d\n", raw[1].c_str(), raw[2].c_str(), raw[3].c_str(),
                  result != 0 ? 1 : 0);
    } else if (directive == "read") {
      if (!need(3)) return 2;
      uint32_t capacity = static_cast<uint32_t>(std::strtoul(text[2].c_str(), nullptr, 10));
      std::vector<char> buffer(capacity + 1, '\x7f');
      uint32_t result = PlatformReadProfileSection(text[1].c_str(), buffer.data(), capacity,
                                                   current.path.c_str());
      // Everything the reader wrote, so that stray bytes show: the buffer up
      // to the last byte that differs from the fill, and the count of bytes
      // left as they were.
      size_t written = capacity;
      while (written > 0 && buffer[written - 1] == '\x7f') --written;
      std::string shown(buffer.data(), written);
      std::printf("read %s %u -> %u %s +%zu%s\n", raw[1].c_str(), capacity, result,
                  Escape(shown).c_str(), capacity - written,
                  buffer[capacity] == '\x7f' ? "" : " OVERRUN");
    } else if (directive == "readonly") {
      if (!need(1)) return 2;
#ifdef _WIN32
      SetFileAttributesA(current.path.c_str(), FILE_ATTRIBUTE_READONLY);
#else
      chmod(current.filePath.c_str(), 0444);
#endif
    } else if (directive == "differs") {
      // For the comparison script.
    } else {
      std::fprintf(stderr, "%s:%d: unknown directive %s\n", argv[1], number, directive.c_str());
      return 2;
    }
  }
  FinishCase(&current);
  return 0;
}
