// Helpers that the tests and benchmarks share: scratch folders, whole-file
// reads and writes, text with its invisible bytes shown, a text's lines, and
// the process's mapped memory.
#ifndef KOLVANE1_TESTS_SUPPORT_SUPPORT_H
#define KOLVANE1_TESTS_SUPPORT_SUPPORT_H

#include <string>
#include <vector>

namespace support {

// A fresh, empty folder named STEM-XXXXXX under BASE (by default $TMPDIR,
// or the system's temporary folder), removed with its content, read-only
// parts included, when the object goes. A test cannot go on without its
// folder, so the process ends, saying why, when none can be made.
class TempFolder {
 public:
  explicit TempFolder(const char* stem = "kolvane1-test", const std::string& base = "");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a fresh folder STEM-XXXXXX under BASE (as above) that the caller
// removes; empty when it could not be made.
std::string MakeTempFolder(const char* stem, const std::string& base = "");
// Removes PATH and everything below it, read-only folders included.
void RemoveTree(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string* out);
// The file's bytes, or an empty text when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& path);

// CR, LF and NUL as \r, \n, \0, every other byte outside printable ASCII as
// \xNN: a failure message shows exactly which line ends a text has.
std::string Visible(const std::string& text);

// TEXT's lines without their ends (LF, or CR LF); a last line without an end
// counts, an empty text has none.
std::vector<std::string> Lines(const std::string& text);

// The process's mapped memory in bytes (the first field of /proc/self/statm,
// in pages), or -1 where the system does not tell (Windows has no /proc).
double MappedBytes();

}  // namespace support

#endif  // KOLVANE1_TESTS_SUPPORT_SUPPORT_H
