// What a survey costs beyond its file operations, on a disk and on tmpfs.
//
//   BM_RepeatSurvey  the survey as it runs again in a later window: every fact
//                    is as it was but the time of the check, so each iteration
//                    rewrites LastReplicationCheck (the clock moves on by a
//                    minute and back, turn about) and finds the other
//                    keys already in place.
//   BM_FirstSurvey   the survey into a status file that does not exist yet:
//                    every key of the table goes into a new file.
//   BM_RepeatBare,   the floor: the least any program does that makes the
//   BM_FirstBare     same file operations with plain system calls, none of
//                    ours: for each of the survey's key writes a read of
//                    the status file (open, fstat, read, close) and, where
//                    the survey changed it, the new text written to a fresh
//                    temporary file, flushed and renamed over it; for each
//                    log line a stamp, a lock of a lock file, an append
//                    (open, write, close) and the unlock. What to write is
//                    recorded from a survey in this process, in its order.
//
// The survey runs in this process against the simulated client's library,
// so what it adds over the bare loop is its own work and the client calls,
// each a function call into the model. Argument 0 puts the folder on a disk
// ($KOLVANE1_BENCH_DISK_DIR, default /var/tmp), 1 on tmpfs (/dev/shm); the
// label names the file system found there, and a folder that is not what
// the argument names stops the benchmark.
//
// Every iteration's work is counted (fsyncs, renames, bytes written and read,
// lock calls, log lines) and shown per iteration beside the time. Before its
// loop each benchmark compares one survey with one bare round: both must do
// the same fsyncs, renames, lock calls, log lines and (within a few bytes of
// changing numbers) bytes written, a repeat round must rewrite at least one
// key and a first round every key of the status-key table, or the benchmark
// stops with an error.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/sim_api.h"
#include "diag/log.h"
#include "host/entry.h"
#include "platform/common/fault_hook.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "statusfile/status_file.h"
#include "statusfile/status_keys.h"
#include "support/support.h"
#include "survey/survey.h"

namespace {

using support::Lines;

// What the measured code asked of the kernel. The wrappers below stand in
// for the C library's calls in this program, the extension's code included.
struct Work {
  uint64_t fsyncs = 0;
  uint64_t renames = 0;  // and links that give a new file its name
  uint64_t calls = 0;    // system calls of the extension's own, in its table
  uint64_t bytesWritten = 0;
  uint64_t bytesRead = 0;
  uint64_t locks = 0;
};
Work g_work;

}  // namespace

extern "C" {
int fsync(int fd) {
  ++g_work.fsyncs;
  return (int)syscall(SYS_fsync, fd);
}
int fdatasync(int fd) {
  ++g_work.fsyncs;
  return (int)syscall(SYS_fdatasync, fd);
}
int rename(const char* from, const char* to) noexcept {
  ++g_work.renames;
  return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  ++g_work.renames;
  return (int)syscall(SYS_renameat2, fromFolder, from, toFolder, to, 0);
}
int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
              unsigned int flags) noexcept {
  ++g_work.renames;
  return (int)syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags);
}
ssize_t read(int fd, void* buffer, size_t count) {
  ssize_t got = syscall(SYS_read, fd, buffer, count);
  if (got > 0) g_work.bytesRead += (uint64_t)got;
  return got;
}
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  ssize_t got = syscall(SYS_pread64, fd, buffer, count, offset);
  if (got > 0) g_work.bytesRead += (uint64_t)got;
  return got;
}
ssize_t write(int fd, const void* buffer, size_t count) {
  ssize_t put = syscall(SYS_write, fd, buffer, count);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  ssize_t put = syscall(SYS_pwrite64, fd, buffer, count, offset);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
  ssize_t put = syscall(SYS_writev, fd, parts, count);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  ssize_t put = syscall(SYS_pwritev, fd, parts, count, offset, 0);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
ssize_t preadv(int fd, const struct iovec* parts, int count, off_t offset) {
  ssize_t got = syscall(SYS_preadv, fd, parts, count, offset, 0);
  if (got > 0) g_work.bytesRead += (uint64_t)got;
  return got;
}
int flock(int fd, int operation) noexcept {
  ++g_work.locks;
  return (int)syscall(SYS_flock, fd, operation);
}
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
  ++g_work.renames;
  return (int)syscall(SYS_linkat, fromFolder, from, toFolder, to, flags);
}
}  // extern "C"

namespace {

// The typical road's client, without its events: the benchmark calls the
// survey itself.
const char kScenario[] = R"json({
  "clock": {"start": "2025-06-01T12:00:00", "tz_offset_minutes": 120},
  "client": {"user": "Jane Doe/Acme",
             "config": {"MailServer": "Mail01/Acme", "Location": "Office"}},
  "servers": {
    "Mail01/Acme": {
      "users": [{"name": "Jane Doe/Acme",
                 "items": {"MailServer": "Mail01/Acme", "MailFile": "mail\\jdoe.oxf"}}],
      "databases": [{"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE"}],
      "cluster": ["Mail02/Acme", "Mail03/Acme"]
    }
  },
  "local_databases": [
    {"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE",
     "history": [{"ago": 259200}, {"ago": 864000}],
     "notes": [
       {"id": 258, "class": 1024, "items": {"$Title": "($Inbox)"}},
       {"id": 262, "class": 1024, "items": {
         "$Title": "$TemplateBuild", "$TemplateBuildName": "StdMail",
         "$TemplateBuild": "9.0.1", "$TemplateBuildDate": {"time": "2025-03-14T09:30:00"}}}
     ]}
  ]
})json";

const char kClientIni[] =
    "[Ostra]\r\nDirectory=data\r\nNewMailSeqNum=17\r\nNewMailSeqNum85257A2B:0047C0DE=17\r\n"
    "MailServer=Mail01/Acme\r\n";

// The two clock settings a repeat survey alternates between, in seconds
// after the scenario's start.
const int32_t kClocks[2] = {0, 60};

enum Place { kDisk = 0, kTmpfs = 1 };

std::string FileSystemName(const std::string& path, bool* isMemory) {
  struct statfs info;
  *isMemory = false;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch ((unsigned long)info.f_type) {
    case 0x01021994ul: *isMemory = true; return "tmpfs";
    case 0x858458f6ul: *isMemory = true; return "ramfs";
    case 0xEF53ul: return "ext2/3/4";
    case 0x58465342ul: return "xfs";
    case 0x9123683Eul: return "btrfs";
    case 0x794c7630ul: return "overlay";
    default: {
      char hex[32];
      snprintf(hex, sizeof hex, "type 0x%lx", (unsigned long)info.f_type);
      return hex;
    }
  }
}

// Read past the counting wrappers: what the benchmark itself reads between
// rounds is not work of the code under test.
std::string ReadUncounted(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char block[65536];
  for (;;) {
    ssize_t got = syscall(SYS_read, fd, block, sizeof block);
    if (got <= 0) break;
    text.append(block, (size_t)got);
  }
  close(fd);
  return text;
}

// The status path in its native form: the extension's is written with
// backslashes, which the platform layer reads as separators.
std::string Native(const char* path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// One folder of the world: the program folder with the client's ini file,
// the data folder with the log and the status file, and the lock files.
struct World {
  std::string root;
  std::string data;
  std::string label;
  std::string error;  // why the world cannot serve; empty when it can

  explicit World(Place place) {
    const char* base = place == kTmpfs ? "/dev/shm" : getenv("KOLVANE1_BENCH_DISK_DIR");
    if (base == nullptr || *base == '\0') base = "/var/tmp";
    root = support::MakeTempFolder("kolvane1-survey", base);
    if (root.empty()) {
      error = "cannot make a folder under " + std::string(base);
      return;
    }
    data = root + "/data";
    bool isMemory = false;
    std::string system = FileSystemName(root, &isMemory);
    label = system + " under " + base;
    if (place == kDisk && isMemory) {
      error = root + " is on " + system + ", not on a disk: set KOLVANE1_BENCH_DISK_DIR";
    } else if (place == kTmpfs && !isMemory) {
      error = root + " is on " + system + ", not on tmpfs";
    }
    mkdir(data.c_str(), 0755);
    mkdir((root + "/program").c_str(), 0755);
    mkdir((root + "/runtime").c_str(), 0700);
    std::ofstream(root + "/program/ostra.ini", std::ios::binary) << kClientIni;
  }

  ~World() {
    if (root.empty()) return;
    for (const char* folder : {"/data", "/program", "/runtime"}) {
      std::string path = root + folder;
      if (DIR* listing = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(listing)) {
          if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            unlink((path + "/" + entry->d_name).c_str());
          }
        }
        closedir(listing);
      }
      rmdir(path.c_str());
    }
    rmdir(root.c_str());
  }

  std::string LogPath() const { return data + "/kolvane1.log"; }
  std::string StatusPath() const { return data + "/kolvane1.ini"; }
};

// The floor's lock file, opened once per world: a log line is appended
// under a lock of it, as the extension's log mutex takes one.
int g_floorLock = -1;

// Points the simulated client and the extension's state at `world`, as the
// extension's notification handlers do once the client names its data
// folder: the same path forms, and the session's log mutex.
std::string Enter(const World& world) {
  setenv("KOLVANE1_RUNTIME_DIR", (world.root + "/runtime").c_str(), 1);
  std::string program = world.root + "/program";
  SimPaths paths{world.root.c_str(), world.data.c_str(), world.data.c_str(), program.c_str()};
  char error[512] = {0};
  if (!SimConfigure(kScenario, sizeof kScenario - 1, "bench", &paths, error, sizeof error)) {
    return std::string("the simulated client refused its scenario: ") + error;
  }
  ResetExtensionState();
  g_state.logMutex = PlatformCreateSessionMutex(KV_LOG_MUTEX_NAME);
  if (g_state.logMutex == nullptr) return "cannot create the log mutex";
  if (g_floorLock >= 0) close(g_floorLock);
  g_floorLock =
      open((world.root + "/runtime/floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_floorLock < 0) return "cannot make the floor's lock file";
  snprintf(g_state.dataDirectory, sizeof g_state.dataDirectory, "%s", world.data.c_str());
  snprintf(g_state.logPath, sizeof g_state.logPath, "%s\\kolvane1.log", world.data.c_str());
  snprintf(g_state.statusFilePath, sizeof g_state.statusFilePath, "%s\\kolvane1.ini",
           world.data.c_str());
  g_state.pathsState = KV_PATHS_FIXED;
  return "";
}

bool SurveyRound(int32_t clock) {
  SimSetClock(clock);
  OcTimeDate now;
  OcCurrentTime(&now);
  g_state.surveyBusy = 1;
  RunSurvey(now);
  return g_state.surveyBusy == 1;
}

// A survey's file operations as it made them, in its order: key writes
// (section, key, value; no value removes the key) and log lines (the
// message; the stamp is made afresh on replay). Recorded through the
// linker's wrapping of the two platform calls (see CMakeLists.txt).
struct Operation {
  bool isKey;
  std::string section, key, value, message;
  bool removes;
  bool changed;      // the write changed the file, whose text is then
  std::string text;  // this
};
typedef std::vector<Operation> Round;
Round* g_recording = nullptr;

}  // namespace

extern "C" {
int __real_PlatformWriteProfileString(const char* section, const char* key, const char* value,
                                      const char* path);
int __real_PlatformAppendLogLine(const char* path, const char* stamp, const char* message);

int __wrap_PlatformWriteProfileString(const char* section, const char* key, const char* value,
                                      const char* path) {
  if (g_recording == nullptr) return __real_PlatformWriteProfileString(section, key, value, path);
  const std::string native = Native(g_state.statusFilePath);
  const std::string before = ReadUncounted(native);
  const bool existed = access(native.c_str(), F_OK) == 0;
  int written = __real_PlatformWriteProfileString(section, key, value, path);
  std::string after = ReadUncounted(native);
  const bool changed = !existed || after != before;
  g_recording->push_back({true, section, key, value != nullptr ? value : "", "", value == nullptr,
                          changed, std::move(after)});
  return written;
}
int __wrap_PlatformAppendLogLine(const char* path, const char* stamp, const char* message) {
  if (g_recording != nullptr)
    g_recording->push_back({false, "", "", "", message, false, false, ""});
  return __real_PlatformAppendLogLine(path, stamp, message);
}
}  // extern "C"

namespace {

bool RecordedSurveyRound(int32_t clock, Round* into) {
  into->clear();
  g_recording = into;
  bool ok = SurveyRound(clock);
  g_recording = nullptr;
  return ok;
}

// Entries of the status file's section.
size_t StatusKeys() {
  char section[4096];
  uint32_t length = PlatformReadProfileSection(KV_STATUS_SECTION, section, sizeof section,
                                               g_state.statusFilePath);
  size_t keys = 0;
  for (uint32_t at = 0; at < length; at += (uint32_t)strlen(section + at) + 1) ++keys;
  return keys;
}

void FloorReadStatus(const char* path) {
  char block[65536];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ++g_work.calls;
  if (fd < 0) return;
  struct stat info;
  fstat(fd, &info);
  read(fd, block, sizeof block);
  close(fd);
  g_work.calls += 3;
}

void FloorReplaceStatus(const char* path, const std::string& text) {
  static unsigned long counter;
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.%016lx.tmp", path, ++counter * 0x9e3779b97f4a7c15ul);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ++g_work.calls;
  if (fd < 0) return;
  write(fd, text.data(), text.size());
  fsync(fd);
  close(fd);
  rename(temporary, path);
  g_work.calls += 4;
}

void FloorAppendLog(const char* path, const std::string& message) {
  char line[KV_LOG_STAMP_CAPACITY + KV_LOG_MESSAGE_CAPACITY + 4];
  struct tm local;
  time_t now = time(nullptr);
  localtime_r(&now, &local);
  size_t length = strftime(line, sizeof line, "%Y%m%d %H%M%S", &local);
  length += (size_t)snprintf(line + length, sizeof line - length, "  %s\n", message.c_str());
  flock(g_floorLock, LOCK_EX);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write(fd, line, length);
    close(fd);
    g_work.calls += 2;
  }
  flock(g_floorLock, LOCK_UN);
  g_work.calls += 3;
}

void BareRound(const Round& round) {
  const std::string status = Native(g_state.statusFilePath);
  const std::string log = Native(g_state.logPath);
  for (const Operation& op : round) {
    if (op.isKey) {
      FloorReadStatus(status.c_str());
      if (op.changed) FloorReplaceStatus(status.c_str(), op.text);
    } else {
      FloorAppendLog(log.c_str(), op.message);
    }
  }
}

// Work of one round or, divided by the iterations, of a loop.
struct Measured {
  double fsyncs, renames, written, read, locks, lines, surveys;
  double calls = 0;  // system calls, counted in the reference rounds only
};

Measured Delta(const Work& before, uint64_t surveysBefore, double lines, double rounds) {
  Measured m;
  m.fsyncs = (double)(g_work.fsyncs - before.fsyncs) / rounds;
  m.renames = (double)(g_work.renames - before.renames) / rounds;
  m.written = (double)(g_work.bytesWritten - before.bytesWritten) / rounds;
  m.read = (double)(g_work.bytesRead - before.bytesRead) / rounds;
  m.locks = (double)(g_work.locks - before.locks) / rounds;
  m.lines = lines / rounds;
  m.surveys = (double)(SimSurveys() - surveysBefore) / rounds;
  return m;
}

// The differences that make two rounds not the same file work, or "".
// Bytes may differ by what changing numbers in the log add or take away.
std::string Differences(const Measured& survey, const Measured& bare) {
  std::string found;
  auto compare = [&](const char* what, double a, double b, double slack) {
    if (a > b + slack || b > a + slack) {
      char text[160];
      snprintf(text, sizeof text, "%s%s %g (survey) against %g (bare)", found.empty() ? "" : "; ",
               what, a, b);
      found += text;
    }
  };
  compare("fsyncs", survey.fsyncs, bare.fsyncs, 0);
  compare("renames", survey.renames, bare.renames, 0);
  compare("lock calls", survey.locks, bare.locks, 0);
  compare("log lines", survey.lines, bare.lines, 0);
  compare("bytes written", survey.written, bare.written, 16);
  return found;
}

void Show(benchmark::State& state, const Measured& m) {
  state.counters["fsyncs"] = m.fsyncs;
  state.counters["renames"] = m.renames;
  state.counters["written_bytes"] = m.written;
  state.counters["read_bytes"] = m.read;
  state.counters["lock_calls"] = m.locks;
  state.counters["log_lines"] = m.lines;
  state.counters["surveys"] = m.surveys;
}

// The extension's system calls in a survey round: those of its platform
// layer's table, counted by the layer's own fault hook with no fault armed.
uint32_t SurveyCalls() {
  uint32_t calls = PlatformFaultCalls();
  for (const char* name : {"geteuid", "getpid", "gettid", "sched_yield"}) {
    calls += PlatformFaultCallsOf(name);
  }
  return calls;
}

enum Kind { kRepeat, kFirst };
enum Variant { kSurvey, kBare };

// The whole of one benchmark: the world, the rounds it compares, the loop.
void Run(benchmark::State& state, Kind kind, Variant variant) {
  World world((Place)state.range(0));
  state.SetLabel(world.label);
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  std::string entered = Enter(world);
  if (!entered.empty()) {
    state.SkipWithError(entered.c_str());
    return;
  }

  // The rounds as a survey does them: first into a new file at the first
  // clock setting, then again at the second and at the first.
  Round first, repeat[2];
  if (!RecordedSurveyRound(kClocks[0], &first)) {
    state.SkipWithError("the survey failed");
    return;
  }
  const std::string firstFile = ReadUncounted(world.StatusPath());
  if (StatusKeys() != kStatusKeyCount) {
    state.SkipWithError("the survey did not write every key of the table");
    return;
  }
  if (!RecordedSurveyRound(kClocks[1], &repeat[1]) ||
      !RecordedSurveyRound(kClocks[0], &repeat[0]) || !SurveyRound(kClocks[1])) {
    state.SkipWithError("the survey failed");
    return;
  }

  // One round of each variant, unmeasured, to compare their work. A repeat
  // round starts from the file at the second setting and goes to the first.
  auto surveyRound = [&](uint64_t i) {
    return SurveyRound(kind == kFirst ? kClocks[0] : kClocks[i & 1]);
  };
  auto bareRound = [&](uint64_t i) {
    BareRound(kind == kFirst ? first : repeat[i & 1]);
    return true;
  };
  auto freshFile = [&] {
    if (kind == kFirst) unlink(world.StatusPath().c_str());
  };
  Measured reference[2];
  for (int v = 0; v < 2; ++v) {
    freshFile();
    size_t linesBefore = Lines(ReadUncounted(world.LogPath())).size();
    Work before = g_work;
    uint64_t surveysBefore = SimSurveys();
    if (v == kSurvey) PlatformFaultArm(0, 0);
    bool ok = v == kSurvey ? surveyRound(0) : bareRound(0);
    if (v == kSurvey) PlatformFaultDisarm();
    double lines = (double)(Lines(ReadUncounted(world.LogPath())).size() - linesBefore);
    reference[v] = Delta(before, surveysBefore, lines, 1);
    reference[v].calls = v == kSurvey ? SurveyCalls() : (double)(g_work.calls - before.calls);
    if (!ok) {
      state.SkipWithError("the survey failed");
      return;
    }
    if (kind == kFirst && ReadUncounted(world.StatusPath()) != firstFile) {
      state.SkipWithError("a first round made another file than the first survey did");
      return;
    }
    // Back to where the loop starts.
    if (kind == kRepeat && !(v == kSurvey ? SurveyRound(kClocks[1]) : bareRound(1))) {
      state.SkipWithError("the survey failed");
      return;
    }
  }
  std::string differences = Differences(reference[kSurvey], reference[kBare]);
  if (!differences.empty()) {
    state.SkipWithError(
        ("the survey and the bare round differ in their work: " + differences).c_str());
    return;
  }
  const double leastWrites = kind == kFirst ? kStatusKeyCount : 1;
  if (reference[kSurvey].fsyncs < leastWrites) {
    state.SkipWithError(kind == kFirst ? "a first survey wrote fewer keys than the table has"
                                       : "a repeat survey rewrote no key");
    return;
  }

  unlink(world.LogPath().c_str());
  double lines = 0;
  uint64_t i = 0;
  bool ok = true;
  Work before = g_work;
  uint64_t surveysBefore = SimSurveys();
  for (auto _ : state) {
    if (kind == kFirst || (i & 1023) == 1023) {
      state.PauseTiming();
      freshFile();
      // The log would grow without end.
      if ((i & 1023) == 1023) {
        lines += (double)Lines(ReadUncounted(world.LogPath())).size();
        unlink(world.LogPath().c_str());
      }
      state.ResumeTiming();
    }
    ok = variant == kSurvey ? surveyRound(i) : bareRound(i);
    if (!ok) break;
    ++i;
  }
  lines += (double)Lines(ReadUncounted(world.LogPath())).size();
  if (!ok) {
    state.SkipWithError("the survey failed");
    return;
  }
  Measured loop = Delta(before, surveysBefore, lines, i > 0 ? (double)i : 1);
  Show(state, loop);
  state.counters["syscalls"] = reference[variant].calls;
  // The loop must have done, round for round, the work compared above.
  differences = Differences(loop, reference[variant]);
  if (!differences.empty()) {
    state.SkipWithError(
        ("the loop's work differs from its reference round: " + differences).c_str());
  }
  if (variant == kSurvey && loop.surveys != 1) {
    state.SkipWithError("not one survey per iteration");
  }
  if (SimCheckHandles("benchmark", nullptr, nullptr) != 0) {
    state.SkipWithError("the survey left client handles open");
  }
}

void BM_RepeatSurvey(benchmark::State& state) { Run(state, kRepeat, kSurvey); }
void BM_RepeatBare(benchmark::State& state) { Run(state, kRepeat, kBare); }
void BM_FirstSurvey(benchmark::State& state) { Run(state, kFirst, kSurvey); }
void BM_FirstBare(benchmark::State& state) { Run(state, kFirst, kBare); }

}  // namespace

// Argument: 0 a folder on a disk, 1 a folder on tmpfs.
BENCHMARK(BM_RepeatSurvey)->Arg(kDisk)->Arg(kTmpfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepeatBare)->Arg(kDisk)->Arg(kTmpfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstSurvey)->Arg(kDisk)->Arg(kTmpfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstBare)->Arg(kDisk)->Arg(kTmpfs)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Which file system each argument's folders lie on, for the report.
  for (Place place : {kDisk, kTmpfs}) {
    World probe(place);
    benchmark::AddCustomContext(place == kDisk ? "folder 0" : "folder 1",
                                probe.error.empty() ? probe.label : probe.error);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
