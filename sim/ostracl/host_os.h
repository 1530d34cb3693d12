// The few operating-system services the host program needs: plug-in
// loading, its own folder, absolute paths, the platform's settings. One
// file per system (host_os_posix.cpp, host_os_win32.cpp), chosen by the build.
#ifndef KOLVANE1_SIM_HOST_OS_H
#define KOLVANE1_SIM_HOST_OS_H

#include <string>

namespace hostos {

extern const char kSeparator;          // '\\' on Windows, '/' elsewhere
extern const char* const kPluginName;  // kolvane1.dll / kolvane1.so

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();
// `path` made absolute in the system's own form, no trailing separator.
std::string AbsolutePath(const std::string& path);

// Loads a plug-in; null with the reason in *error.
void* LoadPlugin(const std::string& path, std::string* error);
void* FindSymbol(void* plugin, const char* name, std::string* error);
void UnloadPlugin(void* plugin);

void SetEnv(const char* name, const std::string& value);

// The Windows directory on Windows; empty elsewhere.
std::string WindowsDirectory();

// Tells the extension's platform layer where the world's system folder and
// its runtime folder (for the objects processes share) lie, where it takes
// them from settings rather than from the system itself.
void PointPlatformAt(const std::string& system, const std::string& runtime);

// Whether the extension ends its log lines with CR LF (the system's own line
// end) rather than LF alone.
extern const bool kLogLineEndsWithCr;

}  // namespace hostos

#endif  // KOLVANE1_SIM_HOST_OS_H
