// What the report asks of the operating system. Each system has one source
// file (system_posix.cpp, system_win32.cpp), chosen by the build, so that
// the rest of the report reads the same on both.
#ifndef KOLVANE1_REPORT_SYSTEM_H
#define KOLVANE1_REPORT_SYSTEM_H

#include <stdint.h>
#include <stdio.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "status_record.h"

namespace report {

// A new file to write, replacing what is there; nullptr with errno set.
FILE* OpenForWriting(const std::filesystem::path& path);

// Replaces `to` with `from` in one step. False with the system's reason
// (starting with ": ", or empty where the system gives none in words).
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason);

// A path in UTF-8 with this system's separators turned into '/', so that
// desktop names read the same from either build.
std::string Slashed(std::string text);

// A status file open for reading, closed with the object.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // False with the problem recorded in `record` (missing or unreadable).
  bool Open(const std::filesystem::path& path, StatusRecord* record);
  // The bytes read, 0 at the end, or -1 with the problem recorded.
  long long Read(char* into, size_t size, StatusRecord* record);

 private:
  intptr_t handle_ = -1;
};

// The local time at `t`.
std::tm LocalTime(std::time_t t);

bool StderrIsTerminal();

}  // namespace report

#endif  // KOLVANE1_REPORT_SYSTEM_H
