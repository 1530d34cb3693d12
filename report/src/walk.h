// The walk: the inputs (files, folders, lists of paths) turned into batches
// of status files, each with the desktop it stands for.
#ifndef KOLVANE1_REPORT_WALK_H
#define KOLVANE1_REPORT_WALK_H

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace report {

struct Item {
  std::filesystem::path path;
  std::string desktop;
  std::string folderError;  // a folder that could not be listed
};

// Batches of paths, with room for a fixed number of them: the walker waits
// when the readers fall behind, so a million paths are never held at once.
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  void Push(std::vector<Item> batch);
  void Close();
  bool Pop(std::vector<Item>* batch);

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::vector<Item>> batches_;
  bool closed_ = false;
};

class Walker {
 public:
  explicit Walker(Queue* queue) : queue_(queue) {}
  ~Walker() { Flush(); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // A file, or a folder searched for *.ini files.
  void Input(const std::string& text);
  void Flush();

 private:
  void Add(Item item);
  void Folder(const std::filesystem::path& root);

  Queue* queue_;
  std::vector<Item> batch_;
};

// Hands each path of a list (one a line; "-": standard input) to `walker`.
bool ReadList(const std::string& name, Walker* walker, std::string* error);

}  // namespace report

#endif  // KOLVANE1_REPORT_WALK_H
