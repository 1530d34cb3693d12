#include "support.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace support {

std::string MakeTempFolder(const char* stem, const std::string& base) {
  std::error_code error;
  fs::path parent = base;
  if (parent.empty()) {
    const char* tmpdir = getenv("TMPDIR");
    parent =
        tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::temp_directory_path(error);
    if (error) return std::string();
  }
  // create_directory fails on a name that exists, so a name another process
  // took meanwhile is never shared: the next name is tried instead.
  static std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(stem) + "-";
    for (int i = 0; i < 6; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
    fs::path candidate = parent / name;
    if (fs::create_directory(candidate, error)) return candidate.string();
    // False with no error means a folder of that name is already there, so the loop draws another;
    // a real error, such as a missing parent, gives up at once.
    if (error) return std::string();
  }
  return std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code error;
  // A test may leave folders without write or search rights; open them
  // first, or their content stays behind.
  if (fs::is_directory(fs::symlink_status(path, error))) {
    // symlink_status does not follow links, so a link to a folder skips this block and only the
    // link itself is removed.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    // The names are collected before anything is deleted, and children go first because fs::remove
    // takes only an empty folder.
    for (const std::string& entry : FolderEntries(path)) RemoveTree(path + "/" + entry);
  }
  fs::remove(path, error);
}

TempFolder::TempFolder(const char* stem, const std::string& base)
    : path_(MakeTempFolder(stem, base)) {
  if (path_.empty()) {
    fprintf(stderr, "cannot make a temporary folder %s-XXXXXX under %s\n", stem,
            base.empty() ? "the temporary folder" : base.c_str());
    abort();
  }
}

TempFolder::~TempFolder() {
  if (!path_.empty()) RemoveTree(path_);
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  // An empty file sets failbit on content, which is not looked at, so the result is still true
  // with an empty text.
  content << in.rdbuf();
  *out = content.str();
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  return ReadWholeFile(path, &content) ? content : std::string();
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then still shows in the state returned
  // below.
  out.close();
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::string Visible(const std::string& text) {
  std::string shown;
  // Unsigned, so byte 0xC4 counts as 196 and becomes \xc4; a negative char would widen to
  // ffffffc4.
  for (unsigned char c : text) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\0') {
      shown += "\\0";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

double MappedBytes() {
#ifdef _WIN32
  return -1;
#else
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  unsigned long pages = 0;
  int got = fscanf(statm, "%lu", &pages);
  fclose(statm);
  return got == 1 ? (double)pages * (double)sysconf(_SC_PAGESIZE) : -1;
#endif
}

}  // namespace support
