// The outputs: a file is written beside its final name under a name of the
// run's own and moved there only when the run has written all of it, so
// that an interrupted or failed run leaves the old file, and each run
// holds a lock on it while it writes, so that two runs never publish a mix;
// a device or pipe is written to as it is. And the outputs' places, so
// that no input is one of them.
#ifndef KOLVANE1_REPORT_OUTPUT_FILE_H
#define KOLVANE1_REPORT_OUTPUT_FILE_H

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "system.h"

namespace report {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What `name` names, told before anything is read: false with the
  // message when no output may go there (a folder, a block device).
  // "-" is standard output.
  bool Examine(const std::string& name, std::string* error);
  // Takes the output's lock, waiting at most `waitSeconds` for another run
  // that holds it, and begins the file. False with the message; `busy()`
  // tells whether another run held it.
  bool Open(unsigned waitSeconds, std::string* error);
  bool busy() const { return busy_; }
  // "-", or a path that names the file standard output is.
  bool standardOutput() const { return standardOutput_; }
  // Whether a file is replaced (not a stream), and which: the place the
  // path leads to, links followed.
  bool replaces() const { return !name_.empty() && kind_ == OutputKind::kReplaced; }
  const std::filesystem::path& place() const { return place_; }
  // From any thread: the run's threads ask it for every row while an
  // interruption may close the file.
  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }
  // From any thread.
  void Write(const std::string& data);
  // Writes `data` over what was written at `offset`, for a field whose room
  // was written before its value was known; false for an output that cannot
  // be written at a place (standard output, a pipe, a device: written as a
  // stream), which keeps what it had there.
  bool Overwrite(long offset, const std::string& data);
  // Writes out what is buffered and closes the file, beside its place:
  // every output is closed so before any is moved into place, so that a
  // run that fails to write one publishes none. False with the message,
  // the file removed.
  bool Close(std::string* error);
  // Moves a closed file into place (closing it first if need be).
  bool Commit(std::string* error);
  // From any thread, also while others write: no byte is written after.
  void Abandon();

 private:
  void RemoveTemp();
  std::string name_;
  OutputKind kind_ = OutputKind::kReplaced;
  bool standardOutput_ = false;
  std::filesystem::path place_, temp_;
  OutputLock lock_;
  FILE* file_ = nullptr;
  std::atomic<bool> open_{false};
  bool failed_ = false;
  std::string reason_;  // why a write failed, as the system said it then
  bool abandoned_ = false;
  bool closed_ = false;
  bool committed_ = false;
  bool busy_ = false;
  std::mutex mutex_;
};

// Where the outputs go, by identity and by resolved path, to refuse an
// input that is an output, or a folder that holds one: the run would read
// what it is about to replace, or replace what it reads.
class OutputPlaces {
 public:
  // Before any input is compared.
  void Add(const std::string& name);
  // For an input on the command line or the list file: the message when it
  // is an output or (`folder`) holds one; empty when not.
  std::string Clash(const std::string& input, bool folder) const;
  bool IsOutput(const FileIdentity& file, const NativePath& path) const;
  bool HoldsOutput(const FileIdentity& folder) const;

 private:
  struct Place {
    std::string name;
    std::filesystem::path resolved;
    FileIdentity self;
    std::vector<FileIdentity> folders;  // every folder above it
  };
  std::vector<Place> places_;
};

// The absolute, normal path with every link resolved as far as the path
// exists, and the rest as written.
std::filesystem::path Resolved(const std::filesystem::path& path);

}  // namespace report

#endif  // KOLVANE1_REPORT_OUTPUT_FILE_H
