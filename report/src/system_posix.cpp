#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace report {

FILE* OpenForWriting(const std::filesystem::path& path) { return fopen(path.c_str(), "wb"); }

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = std::string(": ") + strerror(errno);
  return false;
}

std::string Slashed(std::string text) { return text; }

ReadableFile::~ReadableFile() {
  if (handle_ >= 0) close(int(handle_));
}

bool ReadableFile::Open(const std::filesystem::path& path, StatusRecord* record) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) record->Add(kMissing, "no such file");
    else record->Add(kUnreadable, std::string("cannot open: ") + strerror(errno));
    return false;
  }
  handle_ = fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    record->Add(kUnreadable, "is a folder");
    return false;
  }
  return true;
}

long long ReadableFile::Read(char* into, size_t size, StatusRecord* record) {
  while (true) {
    ssize_t got = read(int(handle_), into, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    record->Add(kUnreadable, std::string("read failed: ") + strerror(errno));
    return -1;
  }
}

std::tm LocalTime(std::time_t t) {
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}

bool StderrIsTerminal() { return isatty(2) != 0; }

}  // namespace report
