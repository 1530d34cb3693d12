// The run: one thread walks the inputs and hands out batches of paths,
// worker threads read, check and format them, and each worker keeps its own
// counts and output buffer, so that the shared state is touched once per
// batch and memory does not grow with the number of desktops.
#include "report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "convert.h"
#include "output.h"
#include "since.h"
#include "site.h"
#include "state.h"
#include "status_record.h"

namespace fs = std::filesystem;

namespace report {

// Turns the command line into Options and carries out a whole run from them. Run checks the
// options, opens the outputs and starts the workers, then walks the inputs on its own thread:
// Walker turns each path into an Item and pushes batches through Queue to the workers. A worker
// reads an item, judges it, counts it in a Tally of its own and appends a row to its text buffers.
// The order at the end matters: the walker must flush its last batch before the queue is closed,
// the workers must be joined before their tallies are merged, and the outputs are committed last.
const char kUsageText[] =
    "usage: kolvane1-report [options] [PATH...]\n"
    "  PATH                 a status file, or a folder searched for *.ini files;\n"
    "                       \"-\" reads a list of paths, one a line, from standard input\n"
    "  --from FILE          read a list of paths, one a line, from FILE (\"-\": standard input)\n"
    "  --csv FILE           one row per desktop, RFC 4180 CSV in UTF-8\n"
    "  --jsonl FILE         one JSON object per desktop and line, UTF-8\n"
    "  --html FILE          the summary as a self-contained web page\n"
    "  --csv-excel FILE     the CSV for a spreadsheet: every value stays text\n"
    "  --since FILE         the JSON lines of an earlier run: what changed since\n"
    "  --list STATE         list the desktops in STATE (repeatable; \"all\": every state)\n"
    "  --site-depth N       folder levels below the root that name a site (default 1, 0: none)\n"
    "  --codepage N         the desktops' ANSI code page (default 1252)\n"
    "  --stale-days N       a last survey older than this is stale (default 14)\n"
    "  --threads N          files read at once (default 8)\n"
    "  --now YYYYMMDDHHMM   the local time that ages count from (default: now)\n"
    "  --no-progress        no progress line on standard error\n"
    "  --help               this text\n"
    "exit status: 0 every file read without a problem, 1 some desktops have problems,\n"
    "2 bad command line or an output that cannot be written\n";

namespace {

// Takes plain decimal digits only, so a sign, a space or an empty text fails. The limit of nine
// digits keeps the sum at 999999999 or less, which fits a 32-bit unsigned long without an overflow
// check. `out` is left alone on failure.
bool ParseUnsigned(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* out) {
  if (text.empty() || text.size() > 9) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

}  // namespace

// One pass stores the options as they are met, then the checks that involve several options
// follow. On failure the options may therefore be partly filled and are not meant for use.
bool ParseCommandLine(const std::vector<std::string>& args, Options* o, std::string* error,
                      bool* help) {
  *help = false;
  bool endOfOptions = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an input, as does an empty argument. After "--" even a name that starts
    // with a dash is taken as a path.
    if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
      o->inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      endOfOptions = true;
      continue;
    }
    // Help ends the parse at once, so the arguments after it are not looked at and missing inputs
    // are no error.
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    }
    if (a == "--no-progress") {
      o->progress = false;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t equals = a.find('=');
    // Only the first equals sign splits: "--csv=a=b.csv" gives the name "--csv" and the value
    // "a=b.csv". An argument with a single dash is not split and is refused as a whole below.
    if (a.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = a.substr(0, equals);
      value = a.substr(equals + 1);
      inlineValue = true;
    }
    static const char* const kWithValue[] = {"--from",       "--csv",     "--jsonl", "--html",
                                             "--codepage",   "--threads", "--now",
                                             "--stale-days", "--csv-excel", "--since",
                                             "--list",       "--site-depth"};
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    if (!known) {
      *error = "unknown option " + name;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like, which is what lets "--from -" name
      // standard input. Moving `i` on keeps it from being parsed again as an input.
      value = args[++i];
    }
    unsigned long n = 0;
    if (name == "--from" || name == "--csv" || name == "--jsonl" || name == "--html" ||
        name == "--csv-excel" || name == "--since") {
      if (value.empty()) {
        *error = "option " + name + " needs a file name";
        return false;
      }
      // An empty string in Options means "not given", so the slot itself shows whether the option
      // came before; this is also why an empty value is refused above.
      std::string* slot = name == "--from"        ? &o->fromList
                          : name == "--csv"       ? &o->csv
                          : name == "--jsonl"     ? &o->jsonl
                          : name == "--csv-excel" ? &o->csvExcel
                          : name == "--since"     ? &o->since
                                                  : &o->html;
      if (!slot->empty()) {
        *error = "option " + name + " given twice";
        return false;
      }
      *slot = value;
    } else if (name == "--list") {
      State state;
      // Repeated --list options add up, since a state is only ever switched on here.
      if (value == "all") {
        for (bool& wanted : o->list) wanted = true;
      } else if (ParseStateName(value, &state)) {
        o->list[state] = true;
      } else {
        std::string names;
        for (const char* stateName : kStateNames) names += std::string(" ") + stateName;
        *error = "option --list takes a state, not \"" + value + "\"; the states:" + names + " (or all)";
        return false;
      }
    } else if (name == "--site-depth") {
      if (!ParseUnsigned(value, 0, 16, &n)) {
        *error = "option --site-depth takes a number of folder levels from 0 to 16, not \"" + value + "\"";
        return false;
      }
      o->siteDepth = unsigned(n);
    } else if (name == "--codepage") {
      if (!ParseUnsigned(value, 1, 65535, &n)) {
        *error = "option --codepage takes a code page number, not \"" + value + "\"";
        return false;
      }
      o->codePage = unsigned(n);
    } else if (name == "--threads") {
      if (!ParseUnsigned(value, 1, 256, &n)) {
        *error = "option --threads takes a number from 1 to 256, not \"" + value + "\"";
        return false;
      }
      o->threads = unsigned(n);
    } else if (name == "--stale-days") {
      if (!ParseUnsigned(value, 0, 36500, &n)) {
        *error = "option --stale-days takes a number of days from 0 to 36500, not \"" + value + "\"";
        return false;
      }
      o->staleDays = int(n);
    } else if (name == "--now") {
      // The minutes are thrown away: the parse only proves the text valid, and Run parses the
      // stored text again.
      int64_t minutes;
      if (!ParseStatusTime(value, &minutes)) {
        *error = "option --now takes a local time YYYYMMDDHHMM, not \"" + value + "\"";
        return false;
      }
      o->now = value;
    }
  }
  // Outputs not asked for are empty strings and must be skipped, or two of them would count as the
  // same file.
  const std::string* outputs[] = {&o->csv, &o->jsonl, &o->html, &o->csvExcel};
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (!outputs[a]->empty() && *outputs[a] == *outputs[b]) {
        *error = "two outputs go to the same file " + *outputs[a];
        return false;
      }
  for (const std::string* output : outputs)
    if (!output->empty() && *output == o->since) {
      *error = "the output " + *output + " is the earlier run that --since reads";
      return false;
    }
  if (o->inputs.empty() && o->fromList.empty()) {
    *error = "no status files or folders given";
    return false;
  }
  // Counts "-" among the inputs and as the list file together: "- --from -" gives 2 and is
  // refused, because the first reader would leave nothing for the second.
  size_t stdinUsers = size_t(std::count(o->inputs.begin(), o->inputs.end(), "-")) +
                      (o->fromList == "-" ? 1 : 0);
  if (stdinUsers > 1) {
    *error = "standard input can be read only once";
    return false;
  }
  return true;
}

namespace {

// One row to be. With `folderError` empty, `path` is a file still to be read; otherwise `path` is
// the folder that failed, and the item carries the message to the worker so that the failure gets
// a row too.
struct Item {
  fs::path path;
  std::string desktop;
  std::string folderError;  // a folder that could not be listed
};

// Batches of paths, with room for a fixed number of them: the walker waits
// when the readers fall behind, so a million paths are never held at once.
class Queue {
 public:
  // The capacity counts batches, not paths.
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  void Push(std::vector<Item> batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    notFull_.wait(lock, [&] { return batches_.size() < capacity_; });
    batches_.push_back(std::move(batch));
    notEmpty_.notify_one();
  }
  // Wakes every waiting worker, since each has to find out that no more will come. Batches already
  // queued are still handed out; nothing may be pushed afterwards.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // Blocks until there is a batch or the queue is closed. False means closed and drained, which
  // ends a worker's loop.
  bool Pop(std::vector<Item>* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return false;
    *batch = std::move(batches_.front());
    batches_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::vector<Item>> batches_;
  bool closed_ = false;
};

// An output written beside its final name and moved there only when the run
// has written all of it: an interrupted or failed run leaves the old file.
class OutputFile {
 public:
  // Covers the returns that come before Commit: an output still open is closed and its partial
  // file removed.
  ~OutputFile() { Abandon(); }
  bool Open(const std::string& name, std::string* error) {
    name_ = name;
    final_ = Utf8ToPath(name);
    std::error_code ec;
    // Caught here because the move into place would otherwise fail only at the end, after all the
    // reading was done.
    if (fs::is_directory(final_, ec)) {
      *error = "cannot write " + name + ": it is a folder";
      return false;
    }
    temp_ = final_;
    // Appends to the file name without a separator: "out.csv" becomes "out.csv.partial" in the
    // same folder, so the later move stays within one folder.
    temp_ += ".partial";
#ifdef _WIN32
    file_ = _wfopen(temp_.c_str(), L"wb");
#else
    file_ = fopen(temp_.c_str(), "wb");
#endif
    if (file_ == nullptr) {
      *error = "cannot write " + name + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const std::string& data) {
    // An output that was not asked for has no file, so workers can pass their leftovers to all
    // outputs without asking first.
    if (data.empty() || file_ == nullptr) return;
    // One call goes out in one piece. Callers pass whole rows, so rows from different workers may
    // come in any order but do not mix.
    std::lock_guard<std::mutex> lock(mutex_);
    // A short write is only remembered here; Commit reports it and keeps the old file in place.
    if (fwrite(data.data(), 1, data.size(), file_) != data.size()) failed_ = true;
  }
  // An output that was never opened counts as a success, which lets Run commit its whole table in
  // one loop.
  bool Commit(std::string* error) {
    if (file_ == nullptr) return true;
    bool ok = !failed_ && fflush(file_) == 0 && !ferror(file_);
    // fclose stands first in the condition so that the file is closed even when an earlier step
    // failed. Its own result counts as well, because buffered data may fail to reach the disk only
    // now.
    ok = fclose(file_) == 0 && ok;
    // From here on Abandon has nothing to do, so neither the destructor nor a later call closes
    // the file twice.
    file_ = nullptr;
    if (!ok) {
      *error = "cannot write " + name_ + ": " + strerror(errno);
      RemoveTemp();
      return false;
    }
#ifdef _WIN32
    // Without the replace flag the move would fail whenever an output of an earlier run exists;
    // rename on the other platforms replaces it by itself.
    if (!MoveFileExW(temp_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      *error = "cannot move the finished " + name_ + " into place";
      RemoveTemp();
      return false;
    }
#else
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
      *error = "cannot move the finished " + name_ + " into place: " + strerror(errno);
      RemoveTemp();
      return false;
    }
#endif
    return true;
  }
  // Has no effect on an output that was committed or never opened. The file is closed before it is
  // removed because Windows refuses to delete a file held open this way.
  void Abandon() {
    if (file_ != nullptr) {
      fclose(file_);
      file_ = nullptr;
      RemoveTemp();
    }
  }

 private:
  void RemoveTemp() {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
  std::string name_;
  fs::path final_, temp_;
  FILE* file_ = nullptr;
  bool failed_ = false;
  std::mutex mutex_;
};

// Only `a` is folded, and only the ASCII letters, so `b` must be given in lower case:
// "KOLVANE1.INI" matches "kolvane1.ini".
bool SameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Gives desktop names the same form on each platform. Outside Windows a backslash is an ordinary
// character in a file name and has to stay.
std::string Slashed(std::string text) {
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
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
  // A path that ends in a slash has an empty file name: "/data/PC17/" is cut to "/data/PC17"
  // first, so that the name comes out as "PC17".
  if (full.filename().empty()) full = full.parent_path();
  return Slashed(PathToUtf8(full.filename()));
}

// For a file named directly as an input. A file with the fixed name says nothing about its
// desktop, so its folder does: "/x/PC17/kolvane1.ini" and "/x/PC17.ini" both give "PC17".
std::string DesktopOfFile(const fs::path& file) {
  if (IsStatusFileName(file)) {
    fs::path parent = file.parent_path();
    // A bare "kolvane1.ini" has no parent in its path, so the current folder supplies the name.
    return FolderName(parent.empty() ? fs::path(".") : parent);
  }
  return Slashed(PathToUtf8(file.stem()));
}

// For a file found in a searched folder; the levels below the root stay in the name. Under the
// root "/srv", both "/srv/berlin/PC17/kolvane1.ini" and "/srv/berlin/PC17.ini" give "berlin/PC17".
// A file with the fixed name in the root itself takes the root's name.
std::string DesktopUnderRoot(const fs::path& root, const fs::path& file) {
  fs::path relative = file.lexically_relative(root);
  if (IsStatusFileName(file)) {
    fs::path folder = relative.parent_path();
    return folder.empty() ? FolderName(root) : Slashed(PathToUtf8(folder));
  }
  return Slashed(PathToUtf8(relative.replace_extension()));
}

// Names the row of a folder that could not be listed, in the same form as the desktops below it;
// the root itself compares as "." and takes its own name.
std::string DesktopOfFolder(const fs::path& root, const fs::path& folder) {
  fs::path relative = folder.lexically_relative(root);
  if (relative.empty() || relative == ".") return FolderName(root);
  return Slashed(PathToUtf8(relative));
}

// Collects items into batches of 64 so that the queue's lock is taken once per batch. It is used
// by one thread and does not own the queue. The destructor pushes the last, partly filled batch,
// so the walker has to be gone before the queue is closed.
class Walker {
 public:
  explicit Walker(Queue* queue) : queue_(queue) {}
  ~Walker() { Flush(); }
  void Add(Item item) {
    batch_.push_back(std::move(item));
    if (batch_.size() >= 64) Flush();
  }
  void Flush() {
    if (batch_.empty()) return;
    queue_->Push(std::move(batch_));
    // A moved-from vector is valid but its content is unspecified; clearing it makes it certain
    // that the next batch starts empty.
    batch_.clear();
  }

  void Input(const std::string& text) {
    fs::path path = Utf8ToPath(text);
    std::error_code ec;
    // What is not a folder, even a path that does not exist, is queued as a file. The worker's
    // attempt to open it then records the problem, so a mistyped input shows up as a row instead
    // of vanishing.
    if (fs::is_directory(path, ec)) Folder(path);
    else Add({path, DesktopOfFile(path), std::string()});
  }

  // Depth first, one open folder per level; folders reached through a link
  // are not entered, so that a loop of links cannot hold the walk forever.
  void Folder(const fs::path& root) {
    struct Level {
      fs::directory_iterator it;
      fs::path folder;
    };
    std::vector<Level> stack;
    // A folder that cannot be opened becomes an item with the message, and the walk goes on with
    // the rest.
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
      // A default-constructed iterator is the end of any listing, so this folder is done and the
      // walk returns to the one above.
      if (top.it == fs::directory_iterator()) {
        stack.pop_back();
        continue;
      }
      // The entry is copied and the iterator moved on before the entry is handled: moving changes
      // what the iterator refers to, and entering a subfolder may reallocate the stack and leave
      // `top` dangling.
      fs::directory_entry entry = *top.it;
      std::error_code ec;
      top.it.increment(ec);
      // Only the rest of the listing is lost. The entry copied above is still handled below, but
      // `top` must not be used once its level is popped.
      if (ec) {
        Add({top.folder, DesktopOfFolder(root, top.folder),
             "folder cannot be listed to the end: " + ec.message()});
        stack.pop_back();
      }
      std::error_code kindError;
      // is_directory follows links, so the link has to be asked about separately. A link to a
      // folder is skipped, while a link to a file passes on to the name check. The root is entered
      // without this check.
      bool link = entry.is_symlink(kindError);
      if (entry.is_directory(kindError)) {
        if (!link) enter(entry.path());
        continue;
      }
      // Any .ini file counts, not just the one with the fixed name; other files are passed over
      // without a row.
      if (SameIgnoringCase(PathToUtf8(entry.path().extension()), ".ini"))
        Add({entry.path(), DesktopUnderRoot(root, entry.path()), std::string()});
    }
  }

 private:
  Queue* queue_;
  std::vector<Item> batch_;
};

// What the workers have in common. Run fills the plain fields before it starts the first worker
// and does not change them afterwards, so they are read without a lock; the atomics are added to
// by all workers and read by the progress line.
struct Shared {
  const Options* options;
  Queue* queue;
  OutputFile* csv;
  OutputFile* csvExcel;
  OutputFile* jsonl;
  Earlier* earlier;  // null without --since
  int64_t now;
  int64_t staleMinutes;
  std::atomic<uint64_t> files{0}, bytes{0}, rows{0}, problems{0};
};

// Reads a whole file of at most kMaxStatusFileBytes; false with the problem
// recorded otherwise.
bool ReadWholeFile(const fs::path& path, std::vector<char>* buffer, size_t* length,
                   StatusRecord* record) {
  *length = 0;
  // The buffer is reused from file to file and does not shrink here, so its size says nothing
  // about the file; `length` does.
  if (buffer->size() < 4096) buffer->resize(4096);
#ifdef _WIN32
  // The sharing flags let another program go on writing, renaming or deleting the file while it is
  // read; without them an open could fail because a writer has the file open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME)
      record->Add(kMissing, "no such file");
    else
      record->Add(kUnreadable, "cannot open, system error " + std::to_string(e));
    return false;
  }
  bool ok = true;
  while (true) {
    if (*length == buffer->size()) {
      // The buffer may grow to one byte past the limit, and that byte tells the cases apart: a
      // file of exactly the limit leaves it unfilled and passes, a larger one fills it and stops
      // the read.
      if (*length > kMaxStatusFileBytes) break;
      buffer->resize(std::min(buffer->size() * 2, kMaxStatusFileBytes + 1));
    }
    DWORD got = 0;
    if (!ReadFile(h, buffer->data() + *length, DWORD(buffer->size() - *length), &got, nullptr)) {
      record->Add(kUnreadable, "read failed, system error " + std::to_string(GetLastError()));
      ok = false;
      break;
    }
    if (got == 0) break;
    *length += got;
  }
  CloseHandle(h);
#else
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a part of the path is a file, so the status file cannot exist either and
    // counts as missing, not as unreadable.
    if (errno == ENOENT || errno == ENOTDIR) record->Add(kMissing, "no such file");
    else record->Add(kUnreadable, std::string("cannot open: ") + strerror(errno));
    return false;
  }
  struct stat st;
  // Opening a folder for reading succeeds on POSIX systems and only the read would fail, so this
  // gives the plainer message.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    record->Add(kUnreadable, "is a folder");
    return false;
  }
  bool ok = true;
  while (true) {
    if (*length == buffer->size()) {
      if (*length > kMaxStatusFileBytes) break;
      buffer->resize(std::min(buffer->size() * 2, kMaxStatusFileBytes + 1));
    }
    ssize_t got = read(fd, buffer->data() + *length, buffer->size() - *length);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived; `length` has not moved, so the same
      // read is simply tried again.
      if (errno == EINTR) continue;
      record->Add(kUnreadable, std::string("read failed: ") + strerror(errno));
      ok = false;
      break;
    }
    if (got == 0) break;
    *length += size_t(got);
  }
  close(fd);
#endif
  if (!ok) return false;
  if (*length > kMaxStatusFileBytes) {
    record->Add(kHuge, "larger than " + std::to_string(kMaxStatusFileBytes) + " bytes");
    return false;
  }
  return true;
}

// The body of one worker thread. Each item gives exactly one row, also when nothing could be read.
// The record, the row and the buffers are reused for every item, so whatever an item does not set
// must be cleared first.
void Worker(Shared* shared, Tally* tally) {
  const Options& o = *shared->options;
  Converter converter(o.codePage);
  std::vector<char> buffer, scratch;
  std::string wide;
  StatusRecord record;
  Row row;
  row.record = &record;
  std::string csv, csvExcel, jsonl;
  std::vector<Item> batch;
  while (shared->queue->Pop(&batch)) {
    uint64_t files = 0, bytes = 0, problems = 0;
    for (const Item& item : batch) {
      record.Clear();
      size_t length = 0;
      if (!item.folderError.empty()) {
        record.Add(kUnreadable, item.folderError);
      } else if (ReadWholeFile(item.path, &buffer, &length, &record)) {
        ++files;
        bytes += length;
        ReadStatusBytes(buffer.data(), length, &record, &scratch, &wide);
      }
      std::string badKeys;
      // UTF-8 values are taken as they are, others are converted from the chosen code page. Keys
      // that fail are gathered into one problem, which must be recorded before the problems are
      // counted and the verdict is given below.
      for (int k = 0; k < kKeyCount; ++k) {
        row.text[k].clear();
        if (record.utf8) row.text[k] = record.value[k];
        else if (record.present[k] && !converter.ToUtf8(record.value[k], &row.text[k]))
          badKeys += std::string(badKeys.empty() ? "" : ", ") + kKeyNames[k];
      }
      if (!badKeys.empty())
        record.Add(kBadEncoding, badKeys + " not text in code page " + std::to_string(o.codePage));
      row.desktop = SanitizeUtf8(item.desktop);
      // make_preferred changes the path it is called on, hence the copy of the constant item.
      // Desktop and path must both be set before the earlier run is searched for them.
      row.path = PathToUtf8(fs::path(item.path).make_preferred());
      if (!record.problems.empty()) ++problems;
      row.verdict = Judge(record, row.text, shared->now, shared->staleMinutes);
      row.site = SiteOf(row.desktop, o.siteDepth);
      if (shared->earlier != nullptr) {
        row.previous = shared->earlier->Find(row.desktop, row.path);
        if (row.previous == nullptr) row.previous = "new";
      }
      tally->Count(row, shared->now, shared->staleMinutes);
      if (shared->csv->IsOpen()) AppendCsvRow(row, &csv);
      if (shared->csvExcel->IsOpen()) AppendCsvRow(row, &csvExcel, kCsvSpreadsheet);
      if (shared->jsonl->IsOpen()) AppendJsonRow(row, &jsonl);
    }
    // Checked once per batch, so a buffer can pass 65536 bytes by up to a batch of rows. It is
    // handed over at a row's end, which keeps rows whole in the shared file.
    if (csv.size() >= (1 << 16)) {
      shared->csv->Write(csv);
      csv.clear();
    }
    if (jsonl.size() >= (1 << 16)) {
      shared->jsonl->Write(jsonl);
      jsonl.clear();
    }
    if (csvExcel.size() >= (1 << 16)) {
      shared->csvExcel->Write(csvExcel);
      csvExcel.clear();
    }
    shared->files += files;
    shared->bytes += bytes;
    shared->rows += batch.size();
    shared->problems += problems;
  }
  // Hands over the rows that stayed below the threshold; without this the last rows of each worker
  // would be missing.
  shared->csv->Write(csv);
  shared->csvExcel->Write(csvExcel);
  shared->jsonl->Write(jsonl);
}

std::string LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &t);
#else
  localtime_r(&t, &parts);
#endif
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0: year 124, month 2, day 5 at 9:07 gives
  // "202403050907".
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min);
  return text;
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(2) != 0;
#endif
}

// Reads a list of paths, one a line; a CR before the line feed and blank
// lines are dropped.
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
  // getline also stops at the normal end of the file, so only `bad` marks a real read error. Paths
  // read before it have already been passed to the walker.
  if (in->bad()) {
    *error = "cannot read the list of paths " + (name == "-" ? std::string("from standard input") : name);
    return false;
  }
  return true;
}

}  // namespace

// Returns before the workers start need no cleanup of their own: the destructors of the outputs
// drop the partial files. Later returns come after the joins.
int Run(const Options& o, std::string* out, std::string* err, RunCounts* counts) {
  const std::string me = "kolvane1-report: ";
  if (!CodePageKnown(o.codePage)) {
    *err += me + "code page " + std::to_string(o.codePage) + " is not known to this system's converter\n";
    return kUsage;
  }
  // The earlier run is read whole before anything else: a fault in it is
  // a bad command line, found before any output is begun.
  Earlier earlier;
  if (!o.since.empty()) {
    std::ifstream in(Utf8ToPath(o.since), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!in.good() && !in.eof()) {
      *err += me + "cannot read the earlier run " + o.since + "\n";
      return kUsage;
    }
    if (!in.is_open()) {
      *err += me + "cannot read the earlier run " + o.since + ": " + strerror(errno) + "\n";
      return kUsage;
    }
    if (!earlier.Read(o.since, text, &error)) {
      *err += me + error + "\n";
      return kUsage;
    }
  }
  OutputFile csv, jsonl, html, csvExcel;
  std::string error;
  struct Wanted {
    const std::string* name;
    OutputFile* file;
  } wanted[] = {{&o.csv, &csv}, {&o.jsonl, &jsonl}, {&o.html, &html}, {&o.csvExcel, &csvExcel}};
  // Opening every output first finds one that cannot be written before a long walk instead of
  // after it.
  for (const Wanted& w : wanted) {
    if (!w.name->empty() && !w.file->Open(*w.name, &error)) {
      *err += me + error + "\n";
      return kUsage;
    }
  }
  // The list file must be readable before any work starts.
  if (!o.fromList.empty() && o.fromList != "-") {
    std::ifstream probe(Utf8ToPath(o.fromList), std::ios::binary);
    if (!probe) {
      *err += me + "cannot read the list of paths " + o.fromList + ": " + strerror(errno) + "\n";
      return kUsage;
    }
  }

  // Taken once, so that all workers count ages from the same minute however long the run lasts.
  const std::string nowText = o.now.empty() ? LocalNow() : o.now;
  Shared shared;
  shared.options = &o;
  // With 8 threads this is 40 batches, so at 64 items each at most 2560 paths wait in the queue.
  Queue queue(4 * size_t(o.threads) + 8);
  shared.queue = &queue;
  shared.csv = &csv;
  shared.csvExcel = &csvExcel;
  shared.jsonl = &jsonl;
  shared.earlier = o.since.empty() ? nullptr : &earlier;
  ParseStatusTime(nowText, &shared.now);
  shared.staleMinutes = int64_t(o.staleDays) * 24 * 60;

  // The headers must be written before a worker starts, or rows could come ahead of them.
  if (csv.IsOpen()) {
    std::string header;
    AppendCsvHeader(&header);
    csv.Write(header);
  }
  if (csvExcel.IsOpen()) {
    std::string header;
    AppendCsvHeader(&header, kCsvSpreadsheet);
    csvExcel.Write(header);
  }

  SummaryLimits limits;
  limits.staleDays = o.staleDays;
  Tally prototype;
  for (int s = 0; s < kStateCount; ++s) {
    limits.listed[s] = o.list[s];
    // The text lists every desktop of a state asked for; the page only
    // as many as it can hold, and only of the states needing attention.
    prototype.keep[s] = o.list[s] ? SIZE_MAX : html.IsOpen() && NeedsAttention(s) ? limits.pageList : 0;
  }
  // The copies carry the limits in `keep`. The vector is not resized while the threads run,
  // because each worker holds a pointer to its element.
  std::vector<Tally> tallies(o.threads, prototype);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < o.threads; ++t) workers.emplace_back(Worker, &shared, &tallies[t]);

  std::atomic<bool> done{false};
  std::thread progress;
  const bool showProgress = o.progress && StderrIsTerminal();
  auto progressLine = [&] {
    fprintf(stderr, "\r%s%llu desktops read, %llu with problems ", me.c_str(),
            (unsigned long long)shared.rows.load(), (unsigned long long)shared.problems.load());
    fflush(stderr);
  };
  if (showProgress) {
    progress = std::thread([&] {
      while (!done.load()) {
        progressLine();
        // Sleeps a quarter of a second in steps of 25 ms, so that the end of the run is noticed
        // soon and the join below does not hold it up.
        for (int i = 0; i < 10 && !done.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }

  bool listOk = true;
  {
    // The block ends the walker's life before Close, because its destructor pushes the last batch.
    Walker walker(&queue);
    for (const std::string& input : o.inputs) {
      // The call stands left of the && so that the list is read even after an earlier failure,
      // while one failure keeps `listOk` false.
      if (input == "-") listOk = ReadList("-", &walker, &error) && listOk;
      else walker.Input(input);
    }
    if (!o.fromList.empty()) listOk = ReadList(o.fromList, &walker, &error) && listOk;
  }
  queue.Close();
  for (std::thread& w : workers) w.join();
  done = true;
  if (showProgress) {
    progress.join();
    // Drawn once more after the thread has ended, so that the line left on the screen shows the
    // final totals.
    progressLine();
    fputs("\n", stderr);
  }

  // Starts from the prototype so that the merged tally has the same limits as its parts; each part
  // is emptied after merging to free its memory early.
  Tally tally = prototype;
  for (Tally& t : tallies) {
    tally.Merge(t);
    t = Tally();
  }
  if (!o.since.empty()) {
    // Asked only after the joins, since the workers look desktops up in the earlier run until
    // then.
    std::vector<Listed> gone = earlier.Gone();
    tally.changes.insert(tally.changes.end(), gone.begin(), gone.end());
  }
  Summary summary = BuildSummary(tally, earlier.counts(), limits, ShownTime(nowText));
  if (html.IsOpen()) html.Write(RenderHtml(summary, limits));
  // Filled before the last checks, so the caller gets the counts even when the run fails below.
  if (counts != nullptr) {
    counts->files = shared.files;
    counts->bytes = shared.bytes;
    counts->rows = shared.rows;
    counts->problems = shared.problems;
  }
  // Returning without Commit leaves the old outputs in place: a list read only in part would give
  // an incomplete report.
  if (!listOk) {
    *err += me + error + "\n";
    return kUsage;
  }
  for (const Wanted& w : wanted) {
    if (!w.file->Commit(&error)) {
      *err += me + error + "\n";
      // Drops the outputs not yet moved; those committed earlier in the loop stay in place, since
      // Abandon does nothing for them.
      for (const Wanted& rest : wanted) rest.file->Abandon();
      return kUsage;
    }
  }
  if (o.summary) *out += RenderText(summary, limits);
  return tally.withProblems == 0 ? kAllRead : kSomeProblems;
}

}  // namespace report
