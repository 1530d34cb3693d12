#include "walk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "convert.h"
#include "status_record.h"

namespace fs = std::filesystem;

namespace report {

namespace {

// A batch is handed to another thread only when it is full; the rest of a
// folder is read by the thread that listed it, so that a fleet of one
// folder per host costs no hand-over per file.
constexpr size_t kBatch = 64;
// Past this many folders waiting, a thread lists a subfolder itself, at
// once, so that a folder of a million hosts is not held as a million tasks.
constexpr size_t kMostWaitingFolders = 4096;
// ... but never deeper than this below a folder handed out, so that a
// deep tree does not grow a thread's stack without end.
constexpr int kMostInlineDepth = 32;

bool SameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool IsStatusFileName(const std::string& name) { return SameIgnoringCase(name, "kolvane1.ini"); }

// Names in a folder that are never a desktop's, whatever they hold: the
// file in which Windows keeps a folder's look, the client's own settings
// (in its program folder, beside a desktop's data folder), and copies of
// the status file itself ("kolvane1 - Copy.ini", "kolvane1 (2).ini",
// "kolvane1.old.ini"), which would count their desktop twice. Any other
// "NAME.ini" is a desktop's in the layout of one file per host, and a
// damaged one is a desktop with its problem, not left out.
bool IsNeverStatusFile(const std::string& name) {
  if (SameIgnoringCase(name, "desktop.ini") || SameIgnoringCase(name, "ostra.ini")) return true;
  return name.size() > 8 && SameIgnoringCase(name.substr(0, 8), "kolvane1") &&
         !IsStatusFileName(name);
}

bool IsStatusFileName(const fs::path& file) {
  return IsStatusFileName(PathToUtf8(file.filename()));
}

// A name ending in ".ini" in any case, the name before it not empty and
// not begun by the dot: "pc03.ini", not ".ini".
bool HasIniExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.size() - dot == 4 &&
         SameIgnoringCase(name.substr(dot), ".ini");
}

// Joins a folder and a name found in it.
NativePath Joined(const NativePath& folder, const NativePath& name) {
  NativePath path = folder;
  if (!path.empty() && path.back() != kSeparator && path.back() != '/') path += kSeparator;
  return path + name;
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

// The stem of a status file's name: "pc03" of "pc03.ini".
std::string Stem(const std::string& name) { return name.substr(0, name.size() - 4); }

// A folder that could not be listed (to the end) is a desktop of its own.
Item FolderProblem(const NativePath& folder, const std::string& desktop,
                   const std::string& problem) {
  Item item;
  item.path = folder;
  item.desktop = desktop;
  item.problem = problem;
  return item;
}

}  // namespace

// The folders above the one being listed, by identity: a folder that is
// one of its own ancestors closes a loop (a link that does not show as one,
// a mount of a folder inside itself) and is not entered again.
struct Walk::Chain {
  FileIdentity identity;
  NativePath folder;
  std::shared_ptr<const Chain> up;
};

struct Walk::Root {
  fs::path path;
  std::string name;  // the desktop of a status file right in the root
  bool listed;
};

struct Walk::Task {
  std::shared_ptr<const Root> root;  // set: a folder to list
  NativePath folder;
  std::string relative;  // the folder below the root, '/' between names; empty: the root
  std::shared_ptr<const Chain> chain;
  int depth = 0;
  int inlineDepth = 0;      // folders listed inside one another by one thread
  std::vector<Item> files;  // without a root: files to read
};

Walk::Walk(const std::vector<BatchReader*>& readers, const OutputPlaces* outputs)
    : outputs_(outputs) {
  for (BatchReader* reader : readers) threads_.emplace_back([this, reader] { Work(reader); });
}

Walk::~Walk() {
  std::string ignored;
  Finish(&ignored);
}

void Walk::Input(const std::string& text, bool listed) {
  if (stop_) return;
  fs::path path = Utf8ToPath(text);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    Task task;
    task.root = std::make_shared<const Root>(Root{path, FolderName(path), listed});
    task.folder = path.native();
    PushFolder(std::move(task));
    return;
  }
  Item item;
  item.path = path.native();
  item.desktop = DesktopOfFile(path);
  item.listed = listed;
  pending_.push_back(std::move(item));
  if (pending_.size() < kBatch) return;
  // The inputs wait while the readers are behind, so that a list of a
  // million paths is never held whole.
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return fileBatches_ < 4 * threads_.size() || stop_; });
  Task task;
  task.files.swap(pending_);
  ++fileBatches_;
  tasks_.push_back(std::move(task));
  work_.notify_one();
}

bool Walk::Finish(std::string* refusal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.empty() && !stop_) {
      Task task;
      task.files.swap(pending_);
      ++fileBatches_;
      tasks_.push_back(std::move(task));
    }
    closed_ = true;
    work_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  *refusal = refusal_;
  return refusal_.empty();
}

void Walk::Refuse(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refusal_.empty()) refusal_ = message;
  stop_ = true;
  work_.notify_all();
  room_.notify_all();
}

bool Walk::Pop(Task* task, bool finished) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The task finished before, counted off under the same lock.
  if (finished) --busy_;
  work_.wait(lock, [&] { return stop_ || !tasks_.empty() || (closed_ && busy_ == 0); });
  if (stop_ || tasks_.empty()) {
    work_.notify_all();
    return false;
  }
  *task = std::move(tasks_.back());
  tasks_.pop_back();
  if (!task->root) {
    --fileBatches_;
    room_.notify_one();
  }
  ++busy_;
  return true;
}

void Walk::PushFolder(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  work_.notify_one();
}

bool Walk::TryPushFolder(Task* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.size() >= kMostWaitingFolders) return false;
  tasks_.push_back(std::move(*task));
  work_.notify_one();
  return true;
}

bool Walk::TryPushFiles(std::vector<Item>* files) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A thread never waits for room: every thread might be waiting then.
  if (fileBatches_ >= 4 * threads_.size()) return false;
  // Another thread reads them, maybe once the folder is closed.
  for (Item& item : *files) item.folder = nullptr;
  Task task;
  task.files.swap(*files);
  ++fileBatches_;
  tasks_.push_back(std::move(task));
  work_.notify_one();
  return true;
}

void Walk::Work(BatchReader* reader) {
  Task task;
  bool finished = false;
  // Memory that cannot be had, thrown out of a thread, would end the
  // process before anyone cleans up the outputs: the walk stops instead,
  // and the run fails on its own thread, cleaning up as it goes.
  try {
    while (Pop(&task, finished)) {
      if (task.root) List(task, reader);
      else reader->Read(task.files);
      task = Task();
      finished = true;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory_ = true;
    // Without a message: that would ask for memory too.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    work_.notify_all();
    room_.notify_all();
  }
}

void Walk::List(const Task& task, BatchReader* reader) {
  const Root& root = *task.root;
  auto folderDesktop = [&] { return task.relative.empty() ? root.name : task.relative; };
  std::vector<Item> files;
  FolderLister lister;
  std::string error;
  // The root was named by the user, link or not; below it no link is
  // followed.
  // A root's whole identity, to compare with the outputs'.
  if (!lister.Open(task.folder, task.depth == 0, task.depth == 0, &error)) {
    files.push_back(
        FolderProblem(task.folder, folderDesktop(), "folder cannot be listed: " + error));
    reader->Read(files);
    return;
  }
  for (const Chain* c = task.chain.get(); c != nullptr; c = c->up.get())
    if (SameFile(c->identity, c->folder, lister.identity, task.folder)) return;
  if (task.depth == 0 && root.listed && outputs_->HoldsOutput(lister.identity)) {
    Refuse("the listed folder " + EscapedName(NativeToUtf8(task.folder)) + " holds an output");
    return;
  }
  auto chain = std::make_shared<const Chain>(Chain{lister.identity, task.folder, task.chain});
  const std::string prefix = task.relative.empty() ? std::string() : task.relative + "/";
  NativePath name;
  EntryKind kind;
  while (!stop_ && lister.Next(&name, &kind, &error)) {
    if (kind == EntryKind::kFolderLink) continue;
    std::string text = NativeToUtf8(name);
    if (kind == EntryKind::kFolder) {
      Task sub;
      sub.root = task.root;
      sub.folder = Joined(task.folder, name);
      sub.relative = prefix + Slashed(text);
      sub.chain = chain;
      sub.depth = task.depth + 1;
      if (task.inlineDepth >= kMostInlineDepth) {
        PushFolder(std::move(sub));
      } else if (!TryPushFolder(&sub)) {
        sub.inlineDepth = task.inlineDepth + 1;
        List(sub, reader);
      }
      continue;
    }
    if (!HasIniExtension(text) || IsNeverStatusFile(text)) continue;
    Item item;
    item.path = Joined(task.folder, name);
    item.desktop = IsStatusFileName(text) ? folderDesktop() : prefix + Slashed(Stem(text));
    if (kind == EntryKind::kOther) item.problem = std::string("is ") + lister.otherKind;
    item.folder = &lister;
    item.name = std::move(name);
    item.regular = kind == EntryKind::kFile;
    files.push_back(std::move(item));
    if (files.size() >= kBatch) {
      if (!TryPushFiles(&files)) reader->Read(files);
      files.clear();
    }
  }
  if (!error.empty())
    files.push_back(FolderProblem(task.folder, folderDesktop(),
                                  "folder cannot be listed to the end: " + error));
  if (!files.empty()) reader->Read(files);
}

bool ReadList(const std::string& name, Walk* walk, std::string* error) {
  FILE* in = StandardInputBytes();
  if (name != "-") {
    in = OpenForReading(Utf8ToPath(name));
    if (in == nullptr) {
      *error = "cannot read the list of paths " + name + ": " + strerror(errno);
      return false;
    }
  }
  const std::string shown = name == "-" ? std::string("standard input") : name;
  ListLines lines;
  auto line = [&](const std::string& path, uint64_t) {
    walk->Input(path, true);
    return !walk->stopped();
  };
  char buffer[1 << 16];
  bool ok = true;
  size_t got;
  while (ok && (got = fread(buffer, 1, sizeof buffer, in)) > 0) ok = lines.Feed(buffer, got, line);
  if (ok && ferror(in)) {
    *error = "cannot read the list of paths " +
             (name == "-" ? std::string("from standard input") : name);
    ok = false;
  }
  if (ok) ok = lines.End(line);
  if (in != stdin) fclose(in);
  if (!lines.fault().empty()) {
    *error = "the list of paths " + shown + " is no list of paths: " + lines.fault();
    return false;
  }
  // A stop of the walk is the walk's to tell.
  return ok || (error->empty() && walk->stopped());
}

bool ListLines::Decide(const Line& line) {
  std::string head;
  head.swap(head_);
  size_t skip = 0;
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    encoding_ = Encoding::kUtf8;
    skip = 3;
  } else if (head.compare(0, 2, "\xFF\xFE") == 0) {
    encoding_ = Encoding::kUtf16Le;
    skip = 2;
  } else if (head.compare(0, 2, "\xFE\xFF") == 0) {
    encoding_ = Encoding::kUtf16Be;
    skip = 2;
  } else {
    encoding_ = Encoding::kUtf8;
  }
  return Feed(head.data() + skip, head.size() - skip, line);
}

bool ListLines::Feed(const char* data, size_t size, const Line& line) {
  size_t i = 0;
  if (encoding_ == Encoding::kUnknown) {
    while (i < size && head_.size() < 3) head_.push_back(data[i++]);
    if (head_.size() < 3) return true;
    if (!Decide(line)) return false;
  }
  for (; i < size; ++i) {
    if (encoding_ == Encoding::kUtf8) {
      if (!Byte(data[i], line)) return false;
      continue;
    }
    unsigned char b = (unsigned char)data[i];
    if (odd_ < 0) {
      odd_ = b;
      continue;
    }
    uint32_t unit = encoding_ == Encoding::kUtf16Le ? uint32_t(odd_) | (uint32_t(b) << 8)
                                                    : (uint32_t(odd_) << 8) | b;
    odd_ = -1;
    if (!Unit(unit, line)) return false;
  }
  return true;
}

bool ListLines::End(const Line& line) {
  if (encoding_ == Encoding::kUnknown && !Decide(line)) return false;
  // A cut UTF-16 list: what is left of its last character is no character.
  if (odd_ >= 0 || high_ != 0) {
    odd_ = -1;
    high_ = 0;
    if (!Unit(0xFFFD, line)) return false;
  }
  return Byte('\n', line);
}

bool ListLines::Unit(uint32_t code, const Line& line) {
  if (high_ != 0) {
    uint32_t high = high_;
    high_ = 0;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      code = 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00);
    } else if (!Unit(0xFFFD, line)) {
      return false;
    }
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    high_ = code;
    return true;
  }
  // A low surrogate without its high one.
  if (code >= 0xDC00 && code <= 0xDFFF) code = 0xFFFD;
  std::string bytes;
  AppendUtf8(code, &bytes);
  for (char c : bytes)
    if (!Byte(c, line)) return false;
  return true;
}

bool ListLines::Fault(const std::string& what) {
  fault_ =
      "line " + std::to_string(number_) + ", column " + std::to_string(column_ + 1) + ": " + what;
  return false;
}

bool ListLines::Byte(char c, const Line& line) {
  if (c != '\n') {
    // No system takes a NUL in a path; handed on, it would cut the path
    // short and read another file than the one named.
    if (c == '\0') return Fault("a NUL character (a UTF-16 list needs its byte order mark)");
    if (line_.size() >= kMostListLineBytes)
      return Fault("the line is longer than " + std::to_string(kMostListLineBytes) +
                   " bytes, longer than any path");
    // The column counts characters: every byte but a UTF-8 continuation.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
    line_.push_back(c);
    return true;
  }
  const uint64_t number = number_++;
  column_ = 0;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.empty()) return true;
  bool more = line(line_, number);
  line_.clear();
  return more;
}

}  // namespace report
