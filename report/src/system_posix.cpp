#include "system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "convert.h"

namespace report {

namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
  FileIdentity id;
  id.device = uint64_t(st.st_dev);
  id.file = uint64_t(st.st_ino);
  id.known = true;
  return id;
}

const char* KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

EntryKind KindOfEntry(mode_t mode, const char** other) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  *other = KindOfMode(mode);
  return EntryKind::kOther;
}

// A link to a file is read as the file; a link to a folder is never
// entered, so that no link can lead the walk round in a loop.
EntryKind KindBehindLink(int dirFd, const char* name, const char** other) {
  struct stat st;
  if (fstatat(dirFd, name, &st, 0) != 0) {
    *other = "a link to nothing";
    return EntryKind::kOther;
  }
  EntryKind kind = KindOfEntry(st.st_mode, other);
  return kind == EntryKind::kFolder ? EntryKind::kFolderLink : kind;
}

}  // namespace

const char kSeparator = '/';

std::string NativeToUtf8(const NativePath& path) { return path; }

std::string ShownPath(const NativePath& path) { return path; }

bool SameFile(const FileIdentity& a, const NativePath&, const FileIdentity& b, const NativePath&) {
  return a == b;
}

FileIdentity IdentityOf(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FileIdentity();
  return IdentityOfStat(st);
}

bool SamePathText(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

FILE* OpenForReading(const std::filesystem::path& path) { return fopen(path.c_str(), "rb"); }

FILE* StandardInputBytes() { return stdin; }

namespace {

// The links the kernel makes for what a process has open (/dev/stdout is
// one through /proc/self/fd/1): what they name is not a path to replace but
// an open file, a pipe or a terminal, written to as it is.
bool IsProcessLink(const std::string& link) { return link.compare(0, 6, "/proc/") == 0; }

bool Refused(mode_t mode, const std::string& how, std::string* error) {
  *error = "it is " + how +
           (S_ISDIR(mode)   ? "a folder"
            : S_ISBLK(mode) ? "a block device"
                            : "not a file");
  return false;
}

}  // namespace

bool ExamineOutput(const std::filesystem::path& path, OutputKind* kind,
                   std::filesystem::path* place, std::string* error) {
  std::filesystem::path at = path;
  struct stat st;
  // A chain of links is followed one link at a time, so that the file
  // replaced is the one the last link names, in its own folder.
  for (int hops = 0;; ++hops) {
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        *error = strerror(errno);
        return false;
      }
      // Nothing there (or a link to nothing): the file is made there.
      *kind = OutputKind::kReplaced;
      *place = at;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40 || IsProcessLink(std::filesystem::absolute(at).string())) {
      if (hops == 40) {
        *error = strerror(ELOOP);
        return false;
      }
      if (stat(at.c_str(), &st) != 0) {
        *error = strerror(errno);
        return false;
      }
      if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return Refused(st.st_mode, "", error);
      *kind = OutputKind::kStream;
      *place = path;
      return true;
    }
    char target[4096];
    ssize_t length = readlink(at.c_str(), target, sizeof target - 1);
    if (length < 0) {
      *error = strerror(errno);
      return false;
    }
    std::filesystem::path next(std::string(target, size_t(length)));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  const std::string how = at == path ? "" : "a link to ";
  if (S_ISREG(st.st_mode)) {
    *kind = OutputKind::kReplaced;
    *place = at;
    return true;
  }
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *kind = OutputKind::kStream;
    *place = path;
    return true;
  }
  return Refused(st.st_mode, how, error);
}

FILE* OpenStream(const std::filesystem::path& path, unsigned waitSeconds, bool* busy,
                 std::string* error) {
  *busy = false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = strerror(errno);
    return nullptr;
  }
  int fd = -1;
  if (S_ISSOCK(st.st_mode)) {
    // A socket is not opened but connected to, as a stream.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
      *error = "the socket's path is too long to connect to";
      return nullptr;
    }
    memcpy(address.sun_path, path.c_str(), path.native().size());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int e = errno;
      close(fd);
      fd = -1;
      errno = e;
    }
  } else {
    // O_NONBLOCK: a FIFO no one reads would hold the run for ever in its
    // opening. It is tried again for the wait given, then refused.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (S_ISFIFO(st.st_mode) ? O_NONBLOCK : 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while ((fd = open(path.c_str(), flags)) < 0 && errno == ENXIO && S_ISFIFO(st.st_mode) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd < 0 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
      *error = "no program reads the FIFO";
      return nullptr;
    }
    if (fd >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Two runs writing one FIFO would mix their bytes in the reader's
    // stream: the FIFO itself is locked while a run writes it (the lock
    // goes with the descriptor), and the reader gets one whole output
    // after the other.
    while (fd >= 0 && S_ISFIFO(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        *busy = errno == EWOULDBLOCK;
        *error = *busy ? "another run is writing to the FIFO" : strerror(errno);
        close(fd);
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (fd < 0) {
    *error = strerror(errno);
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    *error = strerror(errno);
    close(fd);
  }
  return file;
}

bool IsStandardOutput(const std::filesystem::path& path) {
  struct stat named, out;
  return stat(path.c_str(), &named) == 0 && fstat(1, &out) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
}

FILE* StandardOutputBytes() { return stdout; }

FILE* CreateTemporary(const std::filesystem::path& place, std::filesystem::path* temp,
                      std::string* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = TemporaryName(place, uint32_t(getpid()));
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = strerror(errno);
      return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
      *error = strerror(errno);
      close(fd);
      unlink(temp->c_str());
    }
    return file;
  }
  *error = "no free name for a temporary file beside it";
  return nullptr;
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = std::string(": ") + strerror(errno);
  return false;
}

bool OutputLock::Take(const std::filesystem::path& place, unsigned waitSeconds, bool* busy,
                      std::string* error) {
  Release();
  *busy = false;
  std::filesystem::path path = place;
  path += ".lock";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (true) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      *error = strerror(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The run before may have removed the file between this run's
      // opening and locking it: a lock on a file no longer at the path
      // keeps no one else out, so it is taken again on the file there now.
      struct stat held, there;
      if (fstat(fd, &held) == 0 && stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
          held.st_ino == there.st_ino) {
        path_ = path;
        handle_ = fd;
        return true;
      }
      close(fd);
      continue;
    }
    int e = errno;
    close(fd);
    if (e != EWOULDBLOCK) {
      *error = strerror(e);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *busy = true;
      *error = "another run is writing it (" + path.string() + " is locked)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void OutputLock::Release() {
  if (handle_ < 0) return;
  // Removed while still held, so that no other run takes a lock on the
  // file just before it goes.
  unlink(path_.c_str());
  close(int(handle_));
  handle_ = -1;
}

std::string LastErrorText() { return strerror(errno); }

std::string Slashed(std::string text) { return text; }

ReadableFile::~ReadableFile() {
  if (handle_ >= 0) close(int(handle_));
}

namespace {

// Without O_NONBLOCK, opening a FIFO waits for a writer that may never come;
// the flag means nothing to a regular file. A file the listing called
// regular and swapped since for a FIFO or device reads as empty or huge at
// worst, never waits.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool Opened(int fd, bool regular, FileIdentity* identity, StatusRecord* record) {
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) record->Add(kMissing, "no such file");
    else record->Add(kUnreadable, std::string("cannot open: ") + strerror(errno));
    return false;
  }
  if (regular) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    record->Add(kUnreadable, std::string("cannot open: ") + strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    record->Add(kUnreadable, std::string("is ") + KindOfMode(st.st_mode));
    return false;
  }
  *identity = IdentityOfStat(st);
  return true;
}

}  // namespace

bool ReadableFile::Open(const NativePath& path, bool, StatusRecord* record) {
  handle_ = open(path.c_str(), kOpenFlags);
  return Opened(int(handle_), false, &identity, record);
}

long long ReadableFile::Read(char* into, size_t size, StatusRecord* record) {
  while (true) {
    ssize_t got = read(int(handle_), into, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    record->Add(kUnreadable, std::string("read failed: ") + strerror(errno));
    return -1;
  }
}

struct FolderLister::State {
  State() = default;
  State& operator=(const State&) = delete;
  void Reset() {
    fd = -1;
    next = end = nullptr;
  }
  int fd = -1;
  char* next = nullptr;  // the next entry in `buffer`
  char* end = nullptr;
  alignas(8) char buffer[16384];
};

namespace {

// Each thread keeps the buffers of the folders it has closed, so that a
// walk of a folder per host does not ask the allocator for 16 KB a host.
thread_local std::vector<std::unique_ptr<FolderLister::State>> spareStates;

}  // namespace

FolderLister::FolderLister() {
  if (spareStates.empty()) {
    state_.reset(new State);
  } else {
    state_ = std::move(spareStates.back());
    spareStates.pop_back();
  }
}

FolderLister::~FolderLister() {
  if (state_->fd >= 0) close(state_->fd);
  state_->Reset();
  if (spareStates.size() < 64) spareStates.push_back(std::move(state_));
}

bool FolderLister::Open(const NativePath& path, bool followLink, bool, std::string* error) {
  // O_NOFOLLOW: a folder swapped for a link between its listing and its
  // opening is refused, not entered.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  state_->fd = fd;
  // The identity of the folder opened, not the entry listed: the entry of a
  // mount point names the folder below the mount.
  struct stat st;
  if (fstat(fd, &st) == 0) identity = IdentityOfStat(st);
  return true;
}

bool FolderLister::Next(NativePath* name, EntryKind* kind, std::string* error) {
  while (true) {
    if (state_->next == state_->end) {
      // The listing read straight, without a stream of the C library: one
      // call less for the type check and two for the flags that opening it
      // as a stream costs.
      ssize_t got = getdents64(state_->fd, state_->buffer, sizeof state_->buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) *error = strerror(errno);
        return false;
      }
      state_->next = state_->buffer;
      state_->end = state_->buffer + got;
    }
    struct dirent64* entry = reinterpret_cast<struct dirent64*>(state_->next);
    state_->next += entry->d_reclen;
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    *name = n;
    unsigned char type = entry->d_type;
    if (type == DT_REG) {
      *kind = EntryKind::kFile;
      return true;
    }
    if (type == DT_DIR) {
      *kind = EntryKind::kFolder;
      return true;
    }
    struct stat st;
    int dirFd = state_->fd;
    if (type == DT_LNK) {
      *kind = KindBehindLink(dirFd, n, &otherKind);
      return true;
    }
    if (type == DT_UNKNOWN) {
      // Some file systems do not say the type in the listing.
      if (fstatat(dirFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *kind = EntryKind::kOther;
        otherKind = "gone while listed";
      } else if (S_ISLNK(st.st_mode)) {
        *kind = KindBehindLink(dirFd, n, &otherKind);
      } else {
        *kind = KindOfEntry(st.st_mode, &otherKind);
      }
      return true;
    }
    *kind = EntryKind::kOther;
    otherKind = type == DT_FIFO ? "a FIFO" : type == DT_SOCK ? "a socket" : "a device";
    return true;
  }
}

bool ReadableFile::OpenIn(const FolderLister& folder, const NativePath& name, bool regular,
                          StatusRecord* record) {
  handle_ = openat(folder.state_->fd, name.c_str(), kOpenFlags);
  return Opened(int(handle_), regular, &identity, record);
}

struct InterruptGuard::State {
  std::function<void()> cleanup;
  sigset_t signals, before;
  std::thread waiter;
  std::atomic<bool> ending{false};
  std::mutex mutex;
  bool cleaned = false;  // under `mutex`

  void CleanUp() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cleaned) cleanup();
    cleaned = true;
  }
};

namespace {

// The guard's own call to its thread to leave, told from a user's, a
// terminal's or another program's signal by the value queued with it: a
// signal sent to a thread is not told apart from one sent to the process
// by every kernel.
bool IsOwnCall(const siginfo_t& info, const void* state) {
  return info.si_code == SI_QUEUE && info.si_pid == getpid() && info.si_value.sival_ptr == state;
}

}  // namespace

InterruptGuard::InterruptGuard(std::function<void()> cleanup) : state_(new State) {
  state_->cleanup = std::move(cleanup);
  sigemptyset(&state_->signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&state_->signals, s);
  pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->before);
  State* state = state_;
  state_->waiter = std::thread([state] {
    siginfo_t info;
    int signal;
    while ((signal = sigwaitinfo(&state->signals, &info)) < 0) {
    }
    if (state->ending && IsOwnCall(info, state)) {
      // A signal that came as the guard ended waits behind the call to
      // leave, which is taken first as it was sent to this thread: taken
      // now, it still ends the process, or after the guard it would end it
      // with no one to see to it.
      const struct timespec none {};
      signal = sigtimedwait(&state->signals, &info, &none);
      if (signal < 0) return;
    }
    state->CleanUp();
    // Ends the process by the signal itself, so that whoever sent it sees
    // the program ended by it.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
  });
}

InterruptGuard::~InterruptGuard() {
  // While interruptions still come to the guard's thread: one that came
  // later would end the process before the caller could clean up.
  state_->CleanUp();
  state_->ending = true;
  union sigval own;
  own.sival_ptr = state_;
  pthread_sigqueue(state_->waiter.native_handle(), SIGINT, own);
  state_->waiter.join();
  // A signal that came after the waiter left stays pending until here and
  // then ends the process as it would have without the guard.
  pthread_sigmask(SIG_SETMASK, &state_->before, nullptr);
  delete state_;
}

std::tm LocalTime(std::time_t t) {
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}

bool StderrIsTerminal() { return isatty(2) != 0; }

namespace {

std::string IconvName(unsigned codePage) {
  if (codePage == 65001) return "UTF-8";
  if (codePage == 20127) return "ASCII";
  return "CP" + std::to_string(codePage);
}

}  // namespace

bool CodePageKnown(unsigned codePage) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codePage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

Converter::Converter(unsigned codePage) : codePage_(codePage), handle_(nullptr) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codePage_).c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) handle_ = cd;
}

Converter::~Converter() {
  if (handle_ != nullptr) iconv_close(static_cast<iconv_t>(handle_));
}

bool Converter::FromCodePage(const std::string& in, std::string* out) {
  if (handle_ == nullptr) {
    *out += SanitizeUtf8(in);
    return false;
  }
  iconv_t cd = static_cast<iconv_t>(handle_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  bool clean = true;
  std::string input = in;
  char* src = &input[0];
  size_t srcLeft = input.size();
  char chunk[256];
  while (true) {
    char* dst = chunk;
    size_t dstLeft = sizeof chunk;
    size_t rc = iconv(cd, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
    out->append(chunk, size_t(dst - chunk));
    if (rc != size_t(-1)) {
      if (srcLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ or a sequence cut short at the end: skip one byte and go on.
    clean = false;
    *out += kReplacementCharacter;
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (srcLeft == 0) break;
  }
  return clean;
}

// A name on a POSIX disk is bytes: shown in the outputs' one form.
std::string PathToUtf8(const std::filesystem::path& path) { return EscapedName(path.native()); }

std::filesystem::path Utf8ToPath(const std::string& text) { return std::filesystem::path(text); }

}  // namespace report
