#include "host_os.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace hostos {

const char kSeparator = '/';
const char* const kPluginName = "kolvane1.so";

std::string ExecutableFolder() {
  char path[PATH_MAX + 1] = {0};
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  std::string s = n > 0 ? std::string(path, size_t(n)) : std::string(".");
  size_t cut = s.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : s.substr(0, cut);
}

std::string AbsolutePath(const std::string& path) {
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

std::string WindowsDirectory() { return std::string(); }

void PointPlatformAt(const std::string& system, const std::string& runtime) {
  setenv("KOLVANE1_SYSTEM_DIR", system.c_str(), 1);
  // A runtime folder given from outside is kept: processes of several runs
  // may meet there on purpose.
  const char* given = getenv("KOLVANE1_RUNTIME_DIR");
  if (!given || !*given) setenv("KOLVANE1_RUNTIME_DIR", runtime.c_str(), 1);
  std::error_code ec;
  std::filesystem::create_directories(getenv("KOLVANE1_RUNTIME_DIR"), ec);
}

const bool kLogLineEndsWithCr = false;

}  // namespace hostos
