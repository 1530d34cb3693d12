#include "host_os.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image_bounds.h"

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

namespace {

const unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// The loader maps a plug-in's segments as its headers describe them, past
// the end of a file that was cut short too, and the first touch of a page
// the file no longer holds kills the process with SIGBUS. So the headers,
// the loadable segments and the section table must lie within the file
// before the loader sees it. An image of another word size or machine, or a
// file that is no image, is left to the loader, which refuses it with its
// own reason. The file could change between this look and the load; ostracl
// loads what its own build wrote, so that is no concern here.
bool CheckImage(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the loader names the missing or unreadable file
  struct stat st;
  bool ok = true;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = uint64_t(st.st_size);
    ElfW(Ehdr) header;
    memset(&header, 0, sizeof header);
    ssize_t got = pread(fd, &header, sizeof header, 0);
    bool ours = got > EI_CLASS && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                header.e_ident[EI_CLASS] == kNativeClass;
    if (ours && size_t(got) < sizeof header) {
      *error = CutShort("the image header", sizeof header, size);
      ok = false;
    } else if (ours) {
      const uint64_t tableBytes = uint64_t(header.e_phnum) * header.e_phentsize;
      if (header.e_phentsize != sizeof(ElfW(Phdr))) {
        *error = "not a loadable image: its segment table has entries of " +
                 std::to_string(header.e_phentsize) + " bytes";
        ok = false;
      } else if (!Within(header.e_phoff, tableBytes, size)) {
        *error = CutShort("the segment table", header.e_phoff + tableBytes, size);
        ok = false;
      } else if (header.e_shoff != 0 &&
                 !Within(header.e_shoff, uint64_t(header.e_shnum) * header.e_shentsize, size)) {
        *error = CutShort("the section table",
                          header.e_shoff + uint64_t(header.e_shnum) * header.e_shentsize, size);
        ok = false;
      } else {
        std::vector<ElfW(Phdr)> segments(header.e_phnum);
        if (pread(fd, segments.data(), tableBytes, off_t(header.e_phoff)) != ssize_t(tableBytes)) {
          *error = "the segment table cannot be read";
          ok = false;
        }
        for (size_t i = 0; ok && i < segments.size(); ++i) {
          const ElfW(Phdr)& seg = segments[i];
          if (seg.p_type == PT_LOAD && !Within(seg.p_offset, seg.p_filesz, size)) {
            *error = CutShort("loadable segment " + std::to_string(i), seg.p_offset + seg.p_filesz,
                              size);
            ok = false;
          }
        }
      }
    }
  }
  close(fd);
  return ok;
}

}  // namespace

void* LoadPlugin(const std::string& path, std::string* error) {
  // A name without a folder is searched for by the loader, not read here.
  if (path.find('/') != std::string::npos && !CheckImage(path, error)) return nullptr;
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
