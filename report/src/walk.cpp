#include "walk.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <iostream>

#include "convert.h"
#include "system.h"

namespace fs = std::filesystem;

namespace report {

void Queue::Push(std::vector<Item> batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  notFull_.wait(lock, [&] { return batches_.size() < capacity_; });
  batches_.push_back(std::move(batch));
  notEmpty_.notify_one();
}

void Queue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  notEmpty_.notify_all();
}

bool Queue::Pop(std::vector<Item>* batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  notEmpty_.wait(lock, [&] { return !batches_.empty() || closed_; });
  if (batches_.empty()) return false;
  *batch = std::move(batches_.front());
  batches_.pop_front();
  notFull_.notify_one();
  return true;
}

namespace {

bool SameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool IsStatusFileName(const fs::path& file) {
  return SameIgnoringCase(PathToUtf8(file.filename()), "kolvane1.ini");
}

// The name of a folder itself, also for "." or a name with a trailing slash.
std::string FolderName(const fs::path& folder) {
  std::error_code ec;
  fs::path full = fs::absolute(folder, ec);
  if (ec) full = folder;
  full = full.lexically_normal();
  if (full.filename().empty()) full = full.parent_path();
  return Slashed(PathToUtf8(full.filename()));
}

std::string DesktopOfFile(const fs::path& file) {
  if (IsStatusFileName(file)) {
    fs::path parent = file.parent_path();
    return FolderName(parent.empty() ? fs::path(".") : parent);
  }
  return Slashed(PathToUtf8(file.stem()));
}

std::string DesktopUnderRoot(const fs::path& root, const fs::path& file) {
  fs::path relative = file.lexically_relative(root);
  if (IsStatusFileName(file)) {
    fs::path folder = relative.parent_path();
    return folder.empty() ? FolderName(root) : Slashed(PathToUtf8(folder));
  }
  return Slashed(PathToUtf8(relative.replace_extension()));
}

std::string DesktopOfFolder(const fs::path& root, const fs::path& folder) {
  fs::path relative = folder.lexically_relative(root);
  if (relative.empty() || relative == ".") return FolderName(root);
  return Slashed(PathToUtf8(relative));
}

}  // namespace

void Walker::Add(Item item) {
  batch_.push_back(std::move(item));
  if (batch_.size() >= 64) Flush();
}

void Walker::Flush() {
  if (batch_.empty()) return;
  queue_->Push(std::move(batch_));
  batch_.clear();
}

void Walker::Input(const std::string& text) {
  fs::path path = Utf8ToPath(text);
  std::error_code ec;
  if (fs::is_directory(path, ec)) Folder(path);
  else Add({path, DesktopOfFile(path), std::string()});
}

// Depth first, one open folder per level; folders reached through a link
// are not entered, so that a loop of links cannot hold the walk forever.
void Walker::Folder(const fs::path& root) {
  struct Level {
    fs::directory_iterator it;
    fs::path folder;
  };
  std::vector<Level> stack;
  auto enter = [&](const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      Add({folder, DesktopOfFolder(root, folder), "folder cannot be listed: " + ec.message()});
      return;
    }
    stack.push_back({std::move(it), folder});
  };
  enter(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    fs::directory_entry entry = *top.it;
    std::error_code ec;
    top.it.increment(ec);
    if (ec) {
      Add({top.folder, DesktopOfFolder(root, top.folder),
           "folder cannot be listed to the end: " + ec.message()});
      stack.pop_back();
    }
    std::error_code kindError;
    bool link = entry.is_symlink(kindError);
    if (entry.is_directory(kindError)) {
      if (!link) enter(entry.path());
      continue;
    }
    if (SameIgnoringCase(PathToUtf8(entry.path().extension()), ".ini"))
      Add({entry.path(), DesktopUnderRoot(root, entry.path()), std::string()});
  }
}

// A CR before the line feed and blank lines are dropped.
bool ReadList(const std::string& name, Walker* walker, std::string* error) {
  std::istream* in = &std::cin;
  std::ifstream file;
  if (name != "-") {
    file.open(Utf8ToPath(name), std::ios::binary);
    if (!file) {
      *error = "cannot read the list of paths " + name + ": " + strerror(errno);
      return false;
    }
    in = &file;
  }
  std::string line;
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    walker->Input(line);
  }
  if (in->bad()) {
    *error = "cannot read the list of paths " + (name == "-" ? std::string("from standard input") : name);
    return false;
  }
  return true;
}

}  // namespace report
