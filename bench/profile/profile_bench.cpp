// The POSIX profile key write and section read, measured beside:
//   floor      the least any safe whole-file replacement does: read the file,
//              write it to a new temporary file, flush it, rename it over;
//   SimpleIni  a general INI library: load, set the value, save (to a
//              temporary file, flushed and renamed, so the I/O is the same).
// Files live in $KOLVANE1_BENCH_DIR, default /dev/shm, where flushing costs
// nothing and the difference in work shows; the key write and the floor are
// measured on a disk too ($KOLVANE1_BENCH_DISK_DIR, default /var/tmp; the
// second argument 1), where every variant pays the same fsync on top. Beside
// each, the fsyncs per write and the system calls one write makes: the key
// write's counted by the platform layer's own hook, the floor's as written
// below.
//
// The sized reads and writes (32 KB to 10 MB) show whether the cost per KB
// stays flat; beside each, the page faults, bytes read and bytes written per
// iteration, and what the process keeps mapped once the loop is over.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <SimpleIni.h>
#include <benchmark/benchmark.h>

#include "platform/common/fault_hook.h"
#include "platform/platform.h"
#include "support/support.h"

namespace {

// What the measured code asked of the kernel; the counting wrappers below
// stand in for the C library's read and write calls in this program.
struct Work {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t fsyncs = 0;
};
Work g_work;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  ssize_t got = syscall(SYS_read, fd, buffer, count);
  if (got > 0) g_work.bytesRead += (uint64_t)got;
  return got;
}
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  ssize_t put = syscall(SYS_write, fd, buffer, count);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  ssize_t put = syscall(SYS_writev, fd, parts, count);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}
extern "C" int fsync(int fd) {
  ++g_work.fsyncs;
  return (int)syscall(SYS_fsync, fd);
}
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  ssize_t put = syscall(SYS_pwrite64, fd, buffer, count, offset);
  if (put > 0) g_work.bytesWritten += (uint64_t)put;
  return put;
}

namespace {

using support::MappedBytes;

long MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Work per iteration of the loop that ran between `start` and now.
struct Meter {
  Work start = g_work;
  long faults = MinorFaults();
  double mapped = MappedBytes();
  void Show(benchmark::State& state) const {
    double n = state.iterations() > 0 ? (double)state.iterations() : 1;
    state.counters["faults"] = (double)(MinorFaults() - faults) / n;
    state.counters["read_bytes"] = (double)(g_work.bytesRead - start.bytesRead) / n;
    state.counters["written_bytes"] = (double)(g_work.bytesWritten - start.bytesWritten) / n;
    // Grows only if a read keeps memory after it returns; the kept block
    // may grow up to 1 MiB, once.
    state.counters["kept_KiB"] = (MappedBytes() - mapped) / 1024;
    if (state.counters["kept_KiB"] > 1024)
      state.SkipWithError("a call kept more than 1 MiB mapped");
  }
};

std::string MakeFolder(const char* variable, const char* fallback) {
  const char* base = getenv(variable);
  std::string made =
      support::MakeTempFolder("kolvane1-bench", base != nullptr && *base ? base : fallback);
  if (made.empty()) abort();
  return made;
}

std::string BenchFolder() {
  static std::string folder = MakeFolder("KOLVANE1_BENCH_DIR", "/dev/shm");
  return folder;
}

bool g_diskFolderMade;

std::string DiskFolder() {
  static std::string folder = MakeFolder("KOLVANE1_BENCH_DISK_DIR", "/var/tmp");
  g_diskFolderMade = true;
  return folder;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) abort();
  fwrite(content.data(), 1, content.size(), out);
  fclose(out);
}

// The status file as a survey leaves it: ten keys.
std::string StatusFile() {
  return "[MailReplication]\n"
         "MailServer=Srv1/Acme\n"
         "LastReplication=202401020304\n"
         "LocalMailFile=mail\\jdoe.oxf\n"
         "UsingLocalReplica=1\n"
         "LastReplicationCheck=202401050607\n"
         "ClusterServers=Srv2/Acme;Srv3/Acme\n"
         "TemplateName=StdR9Mail\n"
         "TemplateVersion=9.0.1\n"
         "TemplateBuildDate=01/02/2024\n"
         "Extra=1\n";
}

// The same section after 1,000 lines of other sections.
std::string BigFile() {
  std::string content;
  for (int section = 0; section < 50; ++section) {
    content += "[Other" + std::to_string(section) + "]\n";
    for (int key = 0; key < 19; ++key) {
      content +=
          "Setting" + std::to_string(key) + "=some value " + std::to_string(section * key) + "\n";
    }
  }
  return content + StatusFile();
}

const char* FileFor(int which) { return which == 0 ? "status10.ini" : "other1000.ini"; }

// `onDisk`: in the disk folder rather than the usual one.
std::string Prepare(int which, bool onDisk = false) {
  std::string path = (onDisk ? DiskFolder() : BenchFolder()) + "/" + FileFor(which);
  WriteFile(path, which == 0 ? StatusFile() : BigFile());
  return path;
}

// Values that differ from one write to the next, so that every write changes
// the file.
const char* const kValues[2] = {"202402030405", "202402030406"};

// The file's size after the run, shown beside the time: it must stay what it
// was, or a variant is doing something other than replacing one value.
void ShowSize(benchmark::State& state, const std::string& path) {
  struct stat info;
  state.counters["file_bytes"] = stat(path.c_str(), &info) == 0 ? (double)info.st_size : -1;
}

// Fsyncs per iteration of the loop that began with `start`.
void ShowFsyncs(benchmark::State& state, uint64_t start) {
  state.counters["fsyncs"] =
      (double)(g_work.fsyncs - start) / (state.iterations() > 0 ? (double)state.iterations() : 1);
}

// The key written once with the platform layer's hook counting its system
// calls, then over and over in the measured loop; the fsyncs and the file's
// size shown beside the time.
void MeasureKeyWrites(benchmark::State& state, const std::string& path) {
  size_t i = 0;
  // One write counted before the loop, with the platform layer's hook, after
  // one that opens the writers' lock file, which the later writes keep open.
  PlatformWriteProfileString("MailReplication", "LastReplicationCheck", kValues[i++ & 1],
                             path.c_str());
  PlatformFaultArm(0, 0);
  PlatformWriteProfileString("MailReplication", "LastReplicationCheck", kValues[i++ & 1],
                             path.c_str());
  PlatformFaultDisarm();
  state.counters["syscalls"] = PlatformFaultCalls();
  const uint64_t fsyncs = g_work.fsyncs;
  for (auto _ : state) {
    if (!PlatformWriteProfileString("MailReplication", "LastReplicationCheck", kValues[i++ & 1],
                                    path.c_str())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ShowFsyncs(state, fsyncs);
  ShowSize(state, path);
}

void BM_WriteKey(benchmark::State& state) {
  const std::string path = Prepare((int)state.range(0), state.range(1) != 0);
  MeasureKeyWrites(state, path);
}

// A fresh temporary name every time, as any writer that others may race
// with needs; a fixed name would also flatter the floor, since the folder
// then reuses one directory entry.
bool ReplaceWhole(const std::string& path, const std::string& content) {
  static unsigned long counter;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%016lx.tmp", ++counter * 0x9e3779b97f4a7c15ul);
  std::string temporary = path + suffix;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  ok = ok && write(fd, content.data(), content.size()) == (ssize_t)content.size();
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// The floor's system calls, as written: open, fstat, read, close; open,
// fchmod, write, fsync, close, rename.
const int kFloorCalls = 10;

void BM_Floor(benchmark::State& state) {
  const std::string path = Prepare((int)state.range(0), state.range(1) != 0);
  char buffer[64 * 1024];
  state.counters["syscalls"] = kFloorCalls;
  const uint64_t fsyncs = g_work.fsyncs;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    fstat(fd, &info);
    ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got < 0 || !ReplaceWhole(path, std::string(buffer, (size_t)got))) {
      state.SkipWithError("floor failed");
      break;
    }
  }
  ShowFsyncs(state, fsyncs);
  ShowSize(state, path);
}

void BM_SimpleIni(benchmark::State& state) {
  const std::string path = Prepare((int)state.range(0));
  size_t i = 0;
  std::string saved;
  for (auto _ : state) {
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadFile(path.c_str()) < 0) {
      state.SkipWithError("load failed");
      break;
    }
    ini.SetValue("MailReplication", "LastReplicationCheck", kValues[i++ & 1]);
    saved.clear();
    if (ini.Save(saved) < 0 || !ReplaceWhole(path, saved)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  ShowSize(state, path);
}

// A configuration file of about `bytes` bytes whose section "Ostra" comes
// last, so that the reader goes through all of it.
std::string ReadFileOfSize(size_t bytes) {
  std::string content;
  int section = 0;
  while (content.size() + 200 < bytes) {
    content += "[Section" + std::to_string(section) + "]\n";
    for (int key = 0; key < 10 && content.size() + 200 < bytes; ++key) {
      content += "Name" + std::to_string(key) + " = a value of some length " +
                 std::to_string(key * section) + "\n";
    }
    ++section;
  }
  content += "[Ostra]\nNewMailSeqNum=17\nNewMailSeqNum0A1B2C3D:11223344=17\nDirectory=x\n";
  return content;
}

void BM_ReadSection(benchmark::State& state) {
  const size_t bytes = (size_t)state.range(0);
  const std::string path = BenchFolder() + "/read" + std::to_string(bytes) + ".ini";
  const std::string content = ReadFileOfSize(bytes);
  WriteFile(path, content);
  static char buffer[32768];
  Meter meter;
  for (auto _ : state) {
    uint32_t got = PlatformReadProfileSection("Ostra", buffer, 32767, path.c_str());
    if (got == 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  meter.Show(state);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)content.size());
  // A reader that stopped early, or read the file twice, is not the one
  // whose cost per KB is wanted.
  if (state.counters["read_bytes"] != (double)content.size()) {
    state.SkipWithError("the read did not read the file exactly once");
  }
  unlink(path.c_str());
}

// A key write to the ten-key status file with a second hard link, which
// goes in place: the journal beside it written and flushed, the new text
// written and flushed, the journal removed. Two fsyncs per write, counted.
void BM_WriteKeyInPlace(benchmark::State& state) {
  const std::string path = Prepare(0, state.range(0) != 0);
  const std::string link = path + ".link";
  unlink(link.c_str());
  if (::link(path.c_str(), link.c_str()) != 0) {
    state.SkipWithError("cannot make the second link");
    return;
  }
  MeasureKeyWrites(state, path);
  struct stat info;
  if (stat(link.c_str(), &info) != 0 || info.st_nlink != 2 || state.counters["fsyncs"] != 2) {
    state.SkipWithError("the write did not go in place with its journal");
  }
  unlink(link.c_str());
}

// The in-place floor as plain system calls: open, fstat, read, pwrite of
// the text from where it changes, fsync, close; with state.range(1), the
// journal's calls as well: open, write of its head and the changed bytes,
// fsync, close, and its unlink at the end.
void BM_FloorInPlace(benchmark::State& state) {
  const std::string path = Prepare(0, state.range(0) != 0);
  const bool journal = state.range(1) != 0;
  const std::string journalPath = path + ".floor-journal";
  char buffer[64 * 1024];
  state.counters["syscalls"] = journal ? 11 : 6;
  const uint64_t fsyncs = g_work.fsyncs;
  size_t i = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info;
    fstat(fd, &info);
    ssize_t got = read(fd, buffer, sizeof buffer);
    std::string text(buffer, got > 0 ? (size_t)got : 0);
    const size_t at = text.find("LastReplicationCheck=") + 21;
    const std::string fresh = kValues[i++ & 1];
    bool ok = got > 0 && at > 21;
    if (ok && journal) {
      int j = open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      char head[64] = {0};
      struct iovec parts[3] = {{head, sizeof head},
                               {&text[at], fresh.size()},
                               {const_cast<char*>(fresh.data()), fresh.size()}};
      ok = j >= 0 && writev(j, parts, 3) > 0 && fsync(j) == 0;
      ok = close(j) == 0 && ok;
    }
    ok = ok && pwrite(fd, fresh.data(), fresh.size(), (off_t)at) == (ssize_t)fresh.size() &&
         fsync(fd) == 0;
    if (journal) unlink(journalPath.c_str());
    ok = close(fd) == 0 && ok;
    if (!ok) {
      state.SkipWithError("floor failed");
      break;
    }
  }
  ShowFsyncs(state, fsyncs);
  ShowSize(state, path);
}

// One key write to a file of about `bytes` bytes whose status section comes
// last: every write plans through the whole file and writes all of it anew.
void BM_WriteKeySized(benchmark::State& state) {
  const size_t bytes = (size_t)state.range(0);
  const std::string path = BenchFolder() + "/write" + std::to_string(bytes) + ".ini";
  std::string content = ReadFileOfSize(bytes - StatusFile().size()) + StatusFile();
  WriteFile(path, content);
  size_t i = 0;
  Meter meter;
  for (auto _ : state) {
    if (!PlatformWriteProfileString("MailReplication", "LastReplicationCheck", kValues[i++ & 1],
                                    path.c_str())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  meter.Show(state);
  ShowSize(state, path);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)content.size());
  if (state.counters["written_bytes"] != state.counters["file_bytes"] ||
      state.counters["read_bytes"] != state.counters["file_bytes"]) {
    state.SkipWithError("a write did not read and rewrite the whole file once");
  }
  unlink(path.c_str());
}

}  // namespace

// Arguments: 0 the ten-key status file, 1 the file with 1,000 other lines;
// 0 the usual folder (tmpfs), 1 the disk.
BENCHMARK(BM_WriteKey)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimpleIni)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// In place: 0 tmpfs, 1 the disk; the floor without (0) and with (1) a journal.
BENCHMARK(BM_WriteKeyInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorInPlace)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSection)
    ->Arg(1 << 10)
    ->Arg(32 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteKeySized)
    ->Arg(32 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Reads above the kept 1 MiB ask for huge pages; whether the system gives
  // them decides the page faults the large sizes show.
  std::string huge = "unknown (no /sys/kernel/mm/transparent_hugepage/enabled)";
  if (FILE* setting = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
    char line[128] = "";
    if (fgets(line, sizeof line, setting) != nullptr) {
      huge = line;
      while (!huge.empty() && (huge.back() == '\n' || huge.back() == ' ')) huge.pop_back();
    }
    fclose(setting);
  }
  benchmark::AddCustomContext("transparent huge pages", huge);
  benchmark::AddCustomContext("files under", BenchFolder());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Whole, with the writers' lock files the key writes leave beside their
  // files.
  support::RemoveTree(BenchFolder());
  if (g_diskFolderMade) support::RemoveTree(DiskFolder());
  return 0;
}
