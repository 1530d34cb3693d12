#include "host_os.h"

#include <string.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "image_bounds.h"

namespace hostos {

const char kSeparator = '\\';
const char* const kPluginName = "kolvane1.dll";

namespace {
std::string LastError() {
  DWORD code = GetLastError();
  char text[512] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}
}  // namespace

std::string ExecutableFolder() {
  char path[MAX_PATH * 4] = {0};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? "." : s.substr(0, cut);
}

std::string AbsolutePath(const std::string& path) {
  char out[4096] = {0};
  DWORD n = GetFullPathNameA(path.c_str(), sizeof out, out, nullptr);
  std::string s = n > 0 && n < sizeof out ? std::string(out, n) : path;
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

namespace {

template <typename T>
bool Read(const std::string& image, uint64_t offset, T* out) {
  if (!Within(offset, sizeof *out, image.size())) return false;
  memcpy(out, image.data() + offset, sizeof *out);
  return true;
}

// The system's loader refuses most files that are cut short, but it reads
// the last pages of a section, or the symbol table after the sections, only
// as far as the file goes, and would load such a file as if whole. So every
// part the headers describe must lie within the file before the loader sees
// it, as on POSIX. A file without the image mark is left to the loader,
// which refuses it with its own reason.
bool CheckImage(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // the loader names the missing or unreadable file
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint64_t size = image.size();
  if (size < 2 || image[0] != 'M' || image[1] != 'Z') return true;
  IMAGE_DOS_HEADER dos;
  if (!Read(image, 0, &dos)) {
    *error = CutShort("the image header", sizeof dos, size);
    return false;
  }
  const uint64_t ntAt = uint32_t(dos.e_lfanew);
  IMAGE_FILE_HEADER file;
  uint32_t mark = 0;
  if (!Read(image, ntAt, &mark) || !Read(image, ntAt + 4, &file)) {
    *error = CutShort("the image header", ntAt + 4 + sizeof file, size);
    return false;
  }
  if (mark != IMAGE_NT_SIGNATURE) return true;  // not an image: the loader says so
  const uint64_t optionalAt = ntAt + 4 + sizeof file;
  const uint64_t sectionsAt = optionalAt + file.SizeOfOptionalHeader;
  const uint64_t tableBytes = uint64_t(file.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER);
  if (!Within(optionalAt, file.SizeOfOptionalHeader, size) ||
      !Within(sectionsAt, tableBytes, size)) {
    *error = CutShort("the section table", sectionsAt + tableBytes, size);
    return false;
  }
  for (uint32_t i = 0; i < file.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    Read(image, sectionsAt + uint64_t(i) * sizeof section, &section);
    if (section.SizeOfRawData != 0 &&
        !Within(section.PointerToRawData, section.SizeOfRawData, size)) {
      *error = CutShort("section " + std::to_string(i),
                        uint64_t(section.PointerToRawData) + section.SizeOfRawData, size);
      return false;
    }
  }
  if (file.PointerToSymbolTable != 0) {
    // The symbol table's entries, then its string table, which begins with
    // its own length.
    const uint64_t stringsAt =
        uint64_t(file.PointerToSymbolTable) + uint64_t(file.NumberOfSymbols) * 18;
    uint32_t stringBytes = 0;
    if (!Read(image, stringsAt, &stringBytes) || !Within(stringsAt, stringBytes, size)) {
      *error = CutShort("the symbol table", stringsAt + std::max<uint32_t>(stringBytes, 4), size);
      return false;
    }
  }
  return true;
}

}  // namespace

void* LoadPlugin(const std::string& path, std::string* error) {
  if (!CheckImage(path, error)) return nullptr;
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m) {
    *error = LastError();
    // The system's text leaves the file's place as "%1".
    size_t at = error->find("%1");
    if (at != std::string::npos) error->replace(at, 2, path);
  }
  return reinterpret_cast<void*>(m);
}

void* FindSymbol(void* plugin, const char* name, std::string* error) {
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(plugin), name);
  if (!p) *error = LastError();
  return reinterpret_cast<void*>(p);
}

void UnloadPlugin(void* plugin) { FreeLibrary(reinterpret_cast<HMODULE>(plugin)); }

void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.c_str());
}

std::string WindowsDirectory() {
  char dir[MAX_PATH + 1] = {0};
  UINT n = GetWindowsDirectoryA(dir, sizeof dir);
  return n > 0 && n < sizeof dir ? std::string(dir, n) : std::string();
}

// The library takes the system folder from the system itself and shares its
// objects through the system's own namespaces: nothing to point.
void PointPlatformAt(const std::string&, const std::string&) {}

const bool kLogLineEndsWithCr = true;

}  // namespace hostos
