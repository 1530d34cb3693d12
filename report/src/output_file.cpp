#include "output_file.h"

#include <errno.h>
#include <string.h>

#include "convert.h"
#include "system.h"

namespace fs = std::filesystem;

namespace report {

bool OutputFile::Open(const std::string& name, std::string* error) {
  name_ = name;
  final_ = Utf8ToPath(name);
  std::error_code ec;
  if (fs::is_directory(final_, ec)) {
    *error = "cannot write " + name + ": it is a folder";
    return false;
  }
  temp_ = final_;
  temp_ += ".partial";
  file_ = OpenForWriting(temp_);
  if (file_ == nullptr) {
    *error = "cannot write " + name + ": " + strerror(errno);
    return false;
  }
  return true;
}

void OutputFile::Write(const std::string& data) {
  if (data.empty() || file_ == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fwrite(data.data(), 1, data.size(), file_) != data.size()) failed_ = true;
}

bool OutputFile::Commit(std::string* error) {
  if (file_ == nullptr) return true;
  bool ok = !failed_ && fflush(file_) == 0 && !ferror(file_);
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    *error = "cannot write " + name_ + ": " + strerror(errno);
    RemoveTemp();
    return false;
  }
  std::string reason;
  if (!MoveIntoPlace(temp_, final_, &reason)) {
    *error = "cannot move the finished " + name_ + " into place" + reason;
    RemoveTemp();
    return false;
  }
  return true;
}

void OutputFile::Abandon() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
    RemoveTemp();
  }
}

void OutputFile::RemoveTemp() {
  std::error_code ec;
  fs::remove(temp_, ec);
}

}  // namespace report
