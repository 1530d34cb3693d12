#include "system.h"

#include <io.h>
#include <windows.h>

#include <algorithm>

namespace report {

FILE* OpenForWriting(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"wb"); }

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  reason->clear();
  return false;
}

std::string Slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

ReadableFile::~ReadableFile() {
  if (handle_ != -1) CloseHandle(HANDLE(handle_));
}

bool ReadableFile::Open(const std::filesystem::path& path, StatusRecord* record) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME)
      record->Add(kMissing, "no such file");
    else
      record->Add(kUnreadable, "cannot open, system error " + std::to_string(e));
    return false;
  }
  handle_ = intptr_t(h);
  return true;
}

long long ReadableFile::Read(char* into, size_t size, StatusRecord* record) {
  DWORD got = 0;
  if (!ReadFile(HANDLE(handle_), into, DWORD(size), &got, nullptr)) {
    record->Add(kUnreadable, "read failed, system error " + std::to_string(GetLastError()));
    return -1;
  }
  return got;
}

std::tm LocalTime(std::time_t t) {
  std::tm parts{};
  localtime_s(&parts, &t);
  return parts;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace report
