// What the report asks of the operating system. Each system has one source
// file (system_posix.cpp, system_win32.cpp), chosen by the build, so that
// the rest of the report reads the same on both.
#ifndef KOLVANE1_REPORT_SYSTEM_H
#define KOLVANE1_REPORT_SYSTEM_H

#include <stdint.h>
#include <stdio.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "status_record.h"

namespace report {

// A path in the system's own form (bytes on POSIX, UTF-16 on Windows): the
// walk builds its paths so, as a path object would split each one into its
// names again.
using NativePath = std::filesystem::path::string_type;
extern const std::filesystem::path::value_type kSeparator;

// A path or name in UTF-8.
std::string NativeToUtf8(const NativePath& path);
// A path as the outputs show it: this system's separators throughout.
std::string ShownPath(const NativePath& path);

// A file or folder as the system tells it apart from every other on the
// machine, whatever path leads to it: device and inode on POSIX, volume
// serial and file index on Windows.
struct FileIdentity {
  uint64_t device = 0, file = 0;
  bool known = false;
  // The file's number alone, its device not asked (see FolderLister).
  bool numberOnly = false;
  bool operator==(const FileIdentity& o) const {
    return known && o.known && device == o.device && file == o.file && !numberOnly && !o.numberOnly;
  }
};

// Whether the files or folders `a` at `pathA` and `b` at `pathB` are one:
// where an identity holds the number alone, a number that matches is
// checked against both whole identities.
bool SameFile(const FileIdentity& a, const NativePath& pathA, const FileIdentity& b,
              const NativePath& pathB);

// The identity of what `path` names, following links; unknown when the
// system cannot tell it (the path names nothing, or the file system keeps
// no stable identity).
FileIdentity IdentityOf(const std::filesystem::path& path);

// Whether two absolute, normal paths name the same place by their text: by
// bytes on POSIX, ignoring case on Windows, as the file systems compare.
bool SamePathText(const std::filesystem::path& a, const std::filesystem::path& b);

// A file to read as bytes; nullptr with errno set.
FILE* OpenForReading(const std::filesystem::path& path);
// Standard input as bytes, as a list of paths in UTF-16 needs: no line
// ends turned round, no end of file at a byte 0x1A.
FILE* StandardInputBytes();

// How an output is written, by what its path names.
enum class OutputKind {
  // A regular file or nothing: written beside it under a name of the run's
  // own and moved over it when whole. Through a symbolic link, the file the
  // link names is replaced in its own folder and the link stays.
  kReplaced,
  // A character device, FIFO or socket (/dev/null, NUL, CON, a pipe):
  // written to as it is, with no temporary, since a rename would replace
  // the device or pipe itself with a plain file.
  kStream,
};

// What the output `path` names. False with the reason in `error` ("it is a
// folder") for what no output may replace: a folder, a block device.
// `place` is the file to replace (kReplaced, links resolved) or the path
// to open (kStream).
bool ExamineOutput(const std::filesystem::path& path, OutputKind* kind,
                   std::filesystem::path* place, std::string* error);

// A stream output opened for writing, waiting at most `waitSeconds` for a
// FIFO's reader, and for another run writing the same FIFO; nullptr with the
// reason in `error`, `busy` set when another run still wrote it.
FILE* OpenStream(const std::filesystem::path& path, unsigned waitSeconds, bool* busy,
                 std::string* error);

// Whether `path` names the file that standard output is (POSIX: by its
// identity, as through /dev/stdout).
bool IsStandardOutput(const std::filesystem::path& path);

// Standard output as bytes: no line ends turned round.
FILE* StandardOutputBytes();

// A new file beside `place` with a name no other run uses (the process and
// a random part, ending in ".partial"); nullptr with the reason in `error`.
FILE* CreateTemporary(const std::filesystem::path& place, std::filesystem::path* temp,
                      std::string* error);

// The name of a temporary beside `place`: "NAME.PID-RANDOM.partial". In
// output_file.cpp, the same for both systems.
std::filesystem::path TemporaryName(const std::filesystem::path& place, uint32_t process);

// Replaces `to` with `from` in one step. False with the system's reason
// (starting with ": ").
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason);

// One run's claim on an output, so that two runs never write one file at
// once: a file `place`.lock beside it, held locked while the run writes
// and removed when it is done. A run that ends without removing it (a
// crash) leaves no lock held: the system drops it with the process.
class OutputLock {
 public:
  OutputLock() = default;
  ~OutputLock() { Release(); }
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // Waits at most `waitSeconds` while another run holds it. False with the
  // reason in `error`, and `busy` set when another run still held it.
  bool Take(const std::filesystem::path& place, unsigned waitSeconds, bool* busy,
            std::string* error);
  void Release();

 private:
  std::filesystem::path path_;
  intptr_t handle_ = -1;
};

// The system's own words for its last error (errno on POSIX, the last
// error on Windows).
std::string LastErrorText();

// A path in UTF-8 with this system's separators turned into '/', so that
// desktop names read the same from either build.
std::string Slashed(std::string text);

class FolderLister;

// A status file open for reading, closed with the object.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // False with the problem recorded in `record`: missing, or unreadable,
  // which takes in anything but a regular file (a FIFO, socket or device
  // named *.ini is never opened for reading or read, so it cannot hold the
  // run). With `identify`, `identity` tells the file apart afterwards (on
  // Windows by its number alone, as FolderLister's).
  bool Open(const NativePath& path, bool identify, StatusRecord* record);
  // The same for `name` in a folder being listed, found there as a regular
  // file when `regular` is set: the walk's way, without looking the whole
  // path up again, nor asking the type the listing told.
  bool OpenIn(const FolderLister& folder, const NativePath& name, bool regular,
              StatusRecord* record);
  // The bytes read, 0 at the end, or -1 with the problem recorded.
  long long Read(char* into, size_t size, StatusRecord* record);
  FileIdentity identity;

 private:
  intptr_t handle_ = -1;
};

enum class EntryKind {
  kFile,        // a regular file, or a link to one
  kFolder,      // a folder of this tree
  kFolderLink,  // a link to a folder, or a mount point: never entered
  kOther,       // a FIFO, socket, device, or a link to nothing
};

// One folder's entries, "." and ".." left out.
class FolderLister {
 public:
  FolderLister();
  ~FolderLister();
  FolderLister(const FolderLister&) = delete;
  FolderLister& operator=(const FolderLister&) = delete;

  // Without `followLink`, a folder that has become a link since it was
  // listed is refused rather than entered (POSIX; a Windows listing follows
  // it, and the identity is then its target's). False with the reason in
  // `error`.
  // `identity` is the whole identity with `whole`, and may otherwise be the
  // number alone, where the device costs much more to ask (Windows asks
  // the volume for its serial number each time).
  bool Open(const NativePath& path, bool followLink, bool whole, std::string* error);
  FileIdentity identity;
  // False at the end; `error` is then empty, or says why the listing broke
  // off.
  bool Next(NativePath* name, EntryKind* kind, std::string* error);
  // For an entry of kind kOther: what it is, in words ("a FIFO").
  const char* otherKind = "";

  struct State;

 private:
  friend class ReadableFile;
  std::unique_ptr<State> state_;
};

// While it lives, an interruption (Ctrl-C; SIGTERM and SIGHUP on POSIX;
// the console closed, logoff or shutdown on Windows) runs `cleanup` on a
// thread of its own, then ends the process as the interruption would
// have. Made before any other thread of the run: on POSIX those threads
// inherit the blocked signals, so that only its own thread takes them and
// `cleanup` may take locks. `cleanup` runs once: on an interruption, or
// else as the guard ends, still guarded, so that an interruption just after
// finds nothing left to clean up; the other threads may still run it.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void()> cleanup);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct State;
  State* state_;
};

// The local time at `t`.
std::tm LocalTime(std::time_t t);

bool StderrIsTerminal();

}  // namespace report

#endif  // KOLVANE1_REPORT_SYSTEM_H
