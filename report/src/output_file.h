// An output written beside its final name and moved there only when the run
// has written all of it: an interrupted or failed run leaves the old file.
#ifndef KOLVANE1_REPORT_OUTPUT_FILE_H
#define KOLVANE1_REPORT_OUTPUT_FILE_H

#include <stdio.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace report {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Open(const std::string& name, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }
  // From any thread.
  void Write(const std::string& data);
  bool Commit(std::string* error);
  void Abandon();

 private:
  void RemoveTemp();
  std::string name_;
  std::filesystem::path final_, temp_;
  FILE* file_ = nullptr;
  bool failed_ = false;
  std::mutex mutex_;
};

}  // namespace report

#endif  // KOLVANE1_REPORT_OUTPUT_FILE_H
