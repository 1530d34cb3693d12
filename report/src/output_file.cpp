#include "output_file.h"

#include <errno.h>
#include <string.h>

#include "convert.h"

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
  open_ = true;
  return true;
}

void OutputFile::Write(const std::string& data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  if (fwrite(data.data(), 1, data.size(), file_) != data.size()) failed_ = true;
}

bool OutputFile::Overwrite(long offset, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return false;
  if (fflush(file_) != 0) {
    failed_ = true;
    return false;
  }
  // A place that cannot be sought is no fault of the output: it stays as
  // written, and the caller said what that leaves.
  if (fseek(file_, offset, SEEK_SET) != 0) return false;
  const bool written = fwrite(data.data(), 1, data.size(), file_) == data.size();
  // Whatever came of it, later writes must go to the end again.
  if (!written || fflush(file_) != 0 || fseek(file_, 0, SEEK_END) != 0) failed_ = true;
  return written && !failed_;
}

bool OutputFile::Commit(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) {
    if (!abandoned_) return true;
    *error = "the run was stopped before " + name_ + " was written";
    return false;
  }
  bool ok = !failed_ && fflush(file_) == 0 && !ferror(file_);
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  open_ = false;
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
    open_ = false;
    abandoned_ = true;
    RemoveTemp();
  }
}

void OutputFile::RemoveTemp() {
  std::error_code ec;
  fs::remove(temp_, ec);
}

fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).lexically_normal();
}

namespace {

// Whether `inner` lies somewhere below the folder `outer`, by their text.
bool Below(const fs::path& inner, const fs::path& outer) {
  for (fs::path up = inner.parent_path(); !up.empty(); up = up.parent_path()) {
    if (SamePathText(up, outer)) return true;
    if (up == up.parent_path()) break;
  }
  return false;
}

}  // namespace

void OutputPlaces::Add(const std::string& name) {
  Place place;
  place.name = name;
  fs::path path = Utf8ToPath(name);
  place.resolved = Resolved(path);
  place.self = IdentityOf(path);
  for (fs::path up = place.resolved.parent_path(); !up.empty(); up = up.parent_path()) {
    FileIdentity id = IdentityOf(up);
    if (id.known) place.folders.push_back(id);
    if (up == up.parent_path()) break;
  }
  places_.push_back(std::move(place));
}

std::string OutputPlaces::Clash(const std::string& input, bool folder) const {
  fs::path path = Utf8ToPath(input);
  FileIdentity id = IdentityOf(path);
  fs::path resolved = Resolved(path);
  for (const Place& place : places_) {
    if (folder) {
      bool holds = Below(place.resolved, resolved);
      for (const FileIdentity& f : place.folders) holds = holds || f == id;
      if (holds) return "the output " + place.name + " lies in the input folder " + input;
    } else if (id == place.self || SamePathText(resolved, place.resolved)) {
      return "the output " + place.name + " is also the input " + input;
    }
  }
  return std::string();
}

bool OutputPlaces::IsOutput(const FileIdentity& file, const NativePath& path) const {
  for (const Place& place : places_)
    if (SameFile(place.self, place.resolved.native(), file, path)) return true;
  return false;
}

bool OutputPlaces::HoldsOutput(const FileIdentity& folder) const {
  for (const Place& place : places_)
    for (const FileIdentity& f : place.folders)
      if (f == folder) return true;
  return false;
}

}  // namespace report
