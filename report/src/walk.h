// The walk: the inputs (files, folders, lists of paths) turned into batches
// of status files, each with the desktop it stands for, and handed to the
// run's threads. Folders are work like files: each thread lists the
// folders it takes and reads the files it finds there, so that the walk
// goes as fast as the threads and not as one walker.
#ifndef KOLVANE1_REPORT_WALK_H
#define KOLVANE1_REPORT_WALK_H

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "system.h"

namespace report {

struct Item {
  NativePath path;
  std::string desktop;
  std::string problem;  // set: unreadable without opening it (a folder not listed, a FIFO)
  bool listed = false;  // named by a list: checked against the outputs once open
  // Set while the folder the file was found in is still open, by the thread
  // that lists it: the file is opened by its name there.
  const FolderLister* folder = nullptr;
  NativePath name;
  bool regular = false;  // the listing said a regular file
};

// What each thread of the walk does with the status files it is handed.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  virtual void Read(const std::vector<Item>& batch) = 0;
};

class Walk {
 public:
  // One thread for each reader; `outputs` must outlive the walk.
  Walk(const std::vector<BatchReader*>& readers, const OutputPlaces* outputs);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // A file, or a folder searched for *.ini files. From one thread only.
  void Input(const std::string& text, bool listed);
  // Waits until everything given is read. True unless an input turned out
  // to be an output, said in `refusal`; the walk then stops early.
  bool Finish(std::string* refusal);
  // Stops the walk because of `message`, from any thread.
  void Refuse(const std::string& message);
  bool stopped() const { return stop_.load(); }
  // Whether a thread of the walk could not get memory: the walk then stopped,
  // and the caller is to fail as that thread would have.
  bool outOfMemory() const { return outOfMemory_.load(); }

 private:
  struct Chain;
  struct Root;
  struct Task;
  bool Pop(Task* task, bool finished);
  void PushFolder(Task task);
  bool TryPushFolder(Task* task);
  bool TryPushFiles(std::vector<Item>* files);
  void Work(BatchReader* reader);
  void List(const Task& task, BatchReader* reader);

  const OutputPlaces* outputs_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::vector<Task> tasks_;  // the last given is taken first: the walk stays deep, not wide
  size_t fileBatches_ = 0;
  unsigned busy_ = 0;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> outOfMemory_{false};
  std::string refusal_;
  std::vector<Item> pending_;  // files given as inputs, not yet handed out
  std::vector<std::thread> threads_;
};

// Hands each path of a list (one a line; "-": standard input) to `walk`.
// The list may be UTF-8 (with or without a mark) or UTF-16 with its mark.
bool ReadList(const std::string& name, Walk* walk, std::string* error);

// The longest line a list of paths may hold, in bytes of UTF-8: far more
// than any system's longest path (32,767 UTF-16 units on Windows), so that
// a line past it is no path but a file that is no list, refused without
// holding it.
constexpr size_t kMostListLineBytes = 1 << 17;

// A list of paths in any encoding ReadList takes, as its lines in UTF-8:
// line ends LF or CR LF, blank lines left out. A line with a NUL, or longer
// than kMostListLineBytes, makes it no list: `fault()` then says where.
class ListLines {
 public:
  // The line and its number, counting every line of the list from 1; false:
  // stop.
  using Line = std::function<bool(const std::string&, uint64_t)>;
  // False when `line` said stop or the list is no list.
  bool Feed(const char* data, size_t size, const Line& line);
  bool End(const Line& line);
  // Why the list is no list: "line L, column C: ..."; empty when it is one.
  const std::string& fault() const { return fault_; }

 private:
  bool Decide(const Line& line);
  bool Unit(uint32_t code, const Line& line);
  bool Byte(char c, const Line& line);
  bool Fault(const std::string& what);
  enum class Encoding { kUnknown, kUtf8, kUtf16Le, kUtf16Be } encoding_ = Encoding::kUnknown;
  std::string head_;   // the first bytes, until the mark is told
  int odd_ = -1;       // a UTF-16 unit's first byte
  uint32_t high_ = 0;  // a high surrogate waiting for its low one
  std::string line_;
  uint64_t number_ = 1;  // of the line being read
  uint64_t column_ = 0;  // characters of it read so far
  std::string fault_;
};

}  // namespace report

#endif  // KOLVANE1_REPORT_WALK_H
