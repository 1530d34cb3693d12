#include "output_file.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <random>

#include "convert.h"

namespace fs = std::filesystem;

namespace report {

fs::path TemporaryName(const fs::path& place, uint32_t process) {
  // The random part tells apart two runs of one process number, as in two
  // containers or on two machines writing to one share.
  static std::mt19937 random(std::random_device{}() ^
                             uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  char part[32];
  snprintf(part, sizeof part, ".%lu-%08lx.partial", (unsigned long)process,
           (unsigned long)random());
  fs::path temp = place;
  temp += part;
  return temp;
}

bool OutputFile::Examine(const std::string& name, std::string* error) {
  name_ = EscapedName(name);  // for the messages
  // Written through a path of its own, such as /dev/stdout, standard
  // output would be written again from its start, and over by the summary.
  if (name == "-" || IsStandardOutput(Utf8ToPath(name))) {
    standardOutput_ = true;
    kind_ = OutputKind::kStream;
    return true;
  }
  std::string reason;
  if (!ExamineOutput(Utf8ToPath(name), &kind_, &place_, &reason)) {
    *error = "cannot write " + name_ + ": " + reason;
    return false;
  }
  return true;
}

bool OutputFile::Open(unsigned waitSeconds, std::string* error) {
  std::string reason;
  if (standardOutput_) {
    file_ = StandardOutputBytes();
  } else if (kind_ == OutputKind::kStream) {
    file_ = OpenStream(place_, waitSeconds, &busy_, &reason);
  } else if (!lock_.Take(place_, waitSeconds, &busy_, &reason)) {
    *error = "cannot write " + name_ + ": " + reason;
    return false;
  } else {
    file_ = CreateTemporary(place_, &temp_, &reason);
  }
  if (file_ == nullptr) {
    *error = "cannot write " + name_ + ": " + reason;
    lock_.Release();
    return false;
  }
  open_ = true;
  return true;
}

void OutputFile::Write(const std::string& data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  if (fwrite(data.data(), 1, data.size(), file_) != data.size() && !failed_) {
    failed_ = true;
    reason_ = LastErrorText();  // now, before a later call overwrites it
  }
}

bool OutputFile::Overwrite(long offset, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the run's own temporary starts where this run began writing: a
  // stream may be a file opened to append (`>> out` on standard output),
  // where a write at a place lands at the end instead.
  if (file_ == nullptr || kind_ != OutputKind::kReplaced || standardOutput_) return false;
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

bool OutputFile::Close(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) {
    if (!abandoned_) return true;
    *error = "the run was stopped before " + name_ + " was written";
    return false;
  }
  bool ok = !failed_ && fflush(file_) == 0 && !ferror(file_);
  if (!ok && reason_.empty()) reason_ = LastErrorText();
  // Standard output stays open for the summary's place in it.
  if (!standardOutput_ && fclose(file_) != 0 && ok) {
    ok = false;
    reason_ = LastErrorText();
  }
  file_ = nullptr;
  open_ = false;
  closed_ = true;
  if (!ok) {
    *error = "cannot write " + name_ + ": " + reason_;
    abandoned_ = true;
    RemoveTemp();
    lock_.Release();
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (!Close(error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_ || committed_) return true;
  std::string reason;
  if (kind_ == OutputKind::kReplaced && !MoveIntoPlace(temp_, place_, &reason)) {
    *error = "cannot move the finished " + name_ + " into place" + reason;
    abandoned_ = true;
    RemoveTemp();
    lock_.Release();
    return false;
  }
  committed_ = true;
  lock_.Release();
  return true;
}

void OutputFile::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) {
    // What a device or pipe was given cannot be taken back; the exit
    // status says the output is not whole.
    if (!standardOutput_) fclose(file_);
    else fflush(file_);
    file_ = nullptr;
    open_ = false;
    abandoned_ = true;
  }
  // A file closed whole but not moved into place goes too.
  if (!committed_) RemoveTemp();
  lock_.Release();
}

void OutputFile::RemoveTemp() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove(temp_, ec);
}

// weakly_canonical resolves the part of the path that exists and keeps the rest, so an output not
// yet created can still be compared.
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
    // A root is its own parent, so without this the loop would not end.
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
      // Text or identity is enough; identity also finds a folder reached under another name.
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

// Matches at any depth: for an output /a/b/c.csv, both /a/b and /a hold it.
bool OutputPlaces::HoldsOutput(const FileIdentity& folder) const {
  for (const Place& place : places_)
    for (const FileIdentity& f : place.folders)
      if (f == folder) return true;
  return false;
}

}  // namespace report
