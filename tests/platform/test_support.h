// Small helpers shared by the platform tests.
#ifndef KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H
#define KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H

#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool ReadWholeFile(const std::string& path, std::string* out);
void WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& path);
// Shows control bytes, so that failures print CR, LF and NUL visibly.
std::string Visible(const std::string& text);
// A case's description as a test name: every character but letters and
// digits becomes '_'.
std::string CaseName(const char* description);

// Set by a test to a pipe's write end: ExtensionUnload writes 'U' to it.
extern int g_unloadSignalFd;

#endif  // KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H
