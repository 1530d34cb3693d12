#include "host_os.h"

#include <windows.h>

#include <string>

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

void* LoadPlugin(const std::string& path, std::string* error) {
  // The system's loader checks an image's headers and sections against the
  // file before it maps any of it, and refuses a file that is cut short or
  // no image with ERROR_BAD_EXE_FORMAT, so no check of our own goes first.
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

void SetEnv(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); }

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
