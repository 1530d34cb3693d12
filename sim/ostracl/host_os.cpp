/*
 * Gives the host program its operating-system services through two sets of definitions, one for
 * Windows and one for POSIX, of which the preprocessor keeps one. A plug-in passes through
 * LoadPlugin, FindSymbol and UnloadPlugin in that order, its system handle carried as a plain
 * pointer. The first two return null on failure with the reason in *error, which they leave
 * untouched on success.
 */
#include "host_os.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace hostos {

#if defined(_WIN32)

const char kSeparator = '\\';
const char* const kPluginName = "kolvane1.dll";

namespace {
std::string LastError() {
  // Read before anything else, since later system calls may overwrite the thread's error code.
  DWORD code = GetLastError();
  char text[512] = {0};
  // No arguments are supplied for placeholders such as %1, so the flag leaves them in the text as
  // they are.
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
  // If the system gives no path, s is empty, no separator is found and the result is ".".
  size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? "." : s.substr(0, cut);
}

std::string AbsolutePath(const std::string& path) {
  char out[4096] = {0};
  DWORD n = GetFullPathNameA(path.c_str(), sizeof out, out, nullptr);
  // When the buffer is too small, the call returns the size it needs rather than a length, so n
  // must be below the buffer's size; otherwise the path is returned as given. Stopping at three
  // characters keeps a root such as "C:\" whole.
  std::string s = n > 0 && n < sizeof out ? std::string(out, n) : path;
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

void* LoadPlugin(const std::string& path, std::string* error) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m) *error = LastError();
  return reinterpret_cast<void*>(m);
}

void* FindSymbol(void* plugin, const char* name, std::string* error) {
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(plugin), name);
  if (!p) *error = LastError();
  return reinterpret_cast<void*>(p);
}

void UnloadPlugin(void* plugin) { FreeLibrary(reinterpret_cast<HMODULE>(plugin)); }

void SetEnv(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); }

bool HasEnv(const char* name) { return GetEnvironmentVariableA(name, nullptr, 0) > 0; }

std::string WindowsDirectory() {
  char dir[MAX_PATH + 1] = {0};
  UINT n = GetWindowsDirectoryA(dir, sizeof dir);
  return n > 0 && n < sizeof dir ? std::string(dir, n) : std::string();
}

#else

const char kSeparator = '/';
const char* const kPluginName = "kolvane1.so";

std::string ExecutableFolder() {
  char path[PATH_MAX + 1] = {0};
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  // readlink writes no terminating zero, so its count sets the length; on failure the count is -1
  // and "." is used.
  std::string s = n > 0 ? std::string(path, size_t(n)) : std::string(".");
  size_t cut = s.rfind('/');
  // A slash at position 0 means the executable lies in the root, where cutting there would leave
  // an empty string.
  return cut == std::string::npos ? "." : cut == 0 ? "/" : s.substr(0, cut);
}

std::string AbsolutePath(const std::string& path) {
  // Resolves "." and ".." in the text alone, without following symbolic links.
  std::string s = std::filesystem::absolute(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void* LoadPlugin(const std::string& path, std::string* error) {
  // RTLD_NODELETE: unloading runs the plug-in's unload hook at the latest
  // when the process ends, but keeps its image mapped until then, so what its
  // static data still points to (the log mutex, which the extension never
  // closes) is not mistaken for a leak by the leak checker.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* e = dlerror();
    *error = e ? e : "unknown error";
  }
  return h;
}

void* FindSymbol(void* plugin, const char* name, std::string* error) {
  // Clears any older error, so that a message read after dlsym belongs to this lookup.
  dlerror();
  void* p = dlsym(plugin, name);
  if (!p) {
    const char* e = dlerror();
    *error = e ? e : "symbol not found";
  }
  return p;
}

void UnloadPlugin(void* plugin) { dlclose(plugin); }

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool HasEnv(const char* name) {
  const char* v = getenv(name);
  // A variable set to an empty string counts as not set.
  return v && *v;
}

std::string WindowsDirectory() { return std::string(); }

#endif

}  // namespace hostos
