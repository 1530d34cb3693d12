// Two processes writing keys into one status file at once, as two clients
// serving one data folder do, by both of the writer's routes: neither may
// tear the file or undo a key the other wrote, and every write reports
// success.
//
// A replaced file is whole to every reader at every moment. A file written
// in place is whole after every write, and after a kill at any moment
// (tests/killloop), but a reader that reads while the write is under way may
// see part of each text, as with the system's writer on Windows: there the
// looks take a shared lock on the file, as a reader that must never see a
// mixture does.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

const int kWriters = 2;
const int kKeysEach = 60;

std::string KeyName(int writer, int key) {
  return "W" + std::to_string(writer) + "K" + std::to_string(key);
}

// One writer: its own keys in order, and a key both write, with values of
// changing length, so that the text grows and shrinks. Exits with the
// number of writes that failed.
[[noreturn]] void Writer(int writer, const std::string& path) {
  int failed = 0;
  for (int key = 0; key < kKeysEach; ++key) {
    const std::string value(1 + (key * 7 + writer * 3) % 40, (char)('a' + writer));
    if (!PlatformWriteProfileString("MailReplication", KeyName(writer, key).c_str(), "v",
                                    path.c_str())) {
      ++failed;
    }
    if (!PlatformWriteProfileString("MailReplication", "Shared", value.c_str(), path.c_str())) {
      ++failed;
    }
  }
  _exit(failed > 100 ? 100 : failed);
}

// What one look at the file shows: how many keys of each writer, in order
// from its first, or a reason it is torn.
struct Snapshot {
  std::string fault;
  int keys[kWriters] = {};
};

Snapshot Look(const std::string& text) {
  Snapshot seen;
  if (text.empty()) return seen;  // not yet made
  if (text.back() != '\n') seen.fault = "does not end with a line end";
  std::set<std::string> present;
  bool header = false;
  size_t start = 0;
  while (start < text.size() && seen.fault.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines are the padding an in-place write may leave.
    if (line.empty()) continue;
    if (!header) {
      if (line != "[MailReplication]") seen.fault = "first line " + Visible(line);
      header = true;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.find('\0') != std::string::npos) {
      seen.fault = "a line that is no key: " + Visible(line);
    } else if (!present.insert(line.substr(0, equals)).second) {
      seen.fault = "a key twice: " + Visible(line);
    }
  }
  for (int writer = 0; writer < kWriters && seen.fault.empty(); ++writer) {
    while (present.count(KeyName(writer, seen.keys[writer])) != 0) ++seen.keys[writer];
    for (int key = seen.keys[writer]; key < kKeysEach; ++key) {
      if (present.count(KeyName(writer, key)) != 0) {
        seen.fault = "key " + KeyName(writer, key) + " without the one before it";
      }
    }
  }
  return seen;
}

// Reads the file under a shared lock, which waits for a writer's.
bool ReadLocked(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  bool ok = fcntl(fd, F_OFD_SETLKW, &lock) == 0;
  out->clear();
  char block[4096];
  ssize_t got;
  while (ok && (got = read(fd, block, sizeof block)) > 0) out->append(block, (size_t)got);
  close(fd);
  return ok;
}

struct Route {
  const char* name;
  bool hardLinked;  // the file has a second link: it is written in place
};

class TwoWriters : public ::testing::TestWithParam<Route> {};

TEST_P(TwoWriters, NeverTearTheFileNorUndoAWrite) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\n");
  if (GetParam().hardLinked) ASSERT_EQ(link(path.c_str(), folder.File("other.ini").c_str()), 0);

  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) Writer(writer, path);
    writers.push_back(child);
  }
  int running = kWriters;
  int looks = 0;
  Snapshot last;
  std::vector<std::string> faults;
  while (running > 0 || looks == 0) {
    std::string text;
    if (GetParam().hardLinked ? ReadLocked(path, &text) : ReadWholeFile(path, &text)) {
      ++looks;
      Snapshot seen = Look(text);
      for (int writer = 0; writer < kWriters && seen.fault.empty(); ++writer) {
        if (seen.keys[writer] < last.keys[writer]) {
          seen.fault = "writer " + std::to_string(writer) + "'s key " +
                       KeyName(writer, seen.keys[writer]) + " undone";
        }
      }
      if (!seen.fault.empty()) {
        faults.push_back(seen.fault + ": " + Visible(text));
      } else {
        last = seen;
      }
    }
    int status;
    for (pid_t& child : writers) {
      if (child != 0 && waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a writer's writes failed: " << WEXITSTATUS(status);
        child = 0;
        --running;
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << looks << " looks, first: " << faults[0];
  std::string final;
  ASSERT_TRUE(ReadWholeFile(path, &final));
  Snapshot end = Look(final);
  EXPECT_EQ(end.fault, "");
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(end.keys[writer], kKeysEach)
        << "writer " << writer << " lost keys: " << Visible(final);
  }
  if (GetParam().hardLinked) {
    std::string other;
    ASSERT_TRUE(ReadWholeFile(folder.File("other.ini"), &other));
    EXPECT_EQ(other, final) << "the second link no longer names the file";
  }
}

// A lock held past the writer's wait, by a hung writer or by any program
// that may read the file (a read lock needs no more), fails the write
// rather than stall the survey; the file stays as it was, and the next
// write, once the lock is gone, goes through.
TEST(WriterLock, HeldPastTheWaitFailsTheWriteAndLeavesTheFile) {
  for (short type : {F_WRLCK, F_RDLCK}) {
    TempFolder folder;
    const std::string path = folder.File("kolvane1.ini");
    const char before[] = "[MailReplication]\nMailServer=old\n";
    WriteWholeFile(path, before);
    int holder = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    ASSERT_GE(holder, 0);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_FALSE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double waited = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 4.0);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, &text));
    EXPECT_EQ(text, before);
    close(holder);
    EXPECT_TRUE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
  }
}

const Route kRoutes[] = {{"replacement", false}, {"in place", true}};

INSTANTIATE_TEST_SUITE_P(Routes, TwoWriters, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return CaseName(info.param.name);
                         });

}  // namespace
