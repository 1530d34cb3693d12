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
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/common/fault_hook.h"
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

// Reads the file under a shared lock on the writers' lock file, which waits
// for a writer's (the lock file is made by the first write).
bool ReadLocked(const std::string& path, std::string* out) {
  int guard = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (guard < 0) return false;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  bool ok = fcntl(guard, F_OFD_SETLKW, &lock) == 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok = ok && fd >= 0;
  out->clear();
  char block[4096];
  ssize_t got;
  while (ok && (got = read(fd, block, sizeof block)) > 0) out->append(block, (size_t)got);
  if (fd >= 0) close(fd);
  close(guard);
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

double SecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// Holds the writers' lock of `path` as a writer stopped mid-write would.
int HoldWriterLock(const std::string& path) {
  int holder = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (holder < 0) return -1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(holder, F_OFD_SETLK, &lock) != 0) {
    close(holder);
    return -1;
  }
  return holder;
}

// A writer's lock held past the wait (a writer stopped mid-write) fails the
// write rather than let it go ahead unguarded, and leaves the file as it
// was. The survey's budget then is spent: its later writes fail at once
// while the lock is held, so that nine keys cost the client's thread two
// seconds, not eighteen; a write that finds the lock free goes through, and
// a new survey's budget waits again.
TEST(WriterLock, HeldPastTheWaitFailsTheWritesAndTheSurveyWaitsOnce) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  const char before[] = "[MailReplication]\nMailServer=old\n";
  WriteWholeFile(path, before);
  PlatformStartLockBudget();
  ASSERT_TRUE(PlatformWriteProfileString("MailReplication", "Made", "lock file", path.c_str()));
  std::string start;
  ASSERT_TRUE(ReadWholeFile(path, &start));
  int holder = HoldWriterLock(path);
  ASSERT_GE(holder, 0);

  PlatformStartLockBudget();
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  EXPECT_FALSE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
  const double first = SecondsSince(started);
  EXPECT_GE(first, 1.9);
  EXPECT_LT(first, 3.0);
  for (int key = 0; key < 8; ++key) {
    EXPECT_FALSE(PlatformWriteProfileString("MailReplication", ("K" + std::to_string(key)).c_str(),
                                            "v", path.c_str()));
  }
  EXPECT_LT(SecondsSince(started) - first, 0.5) << "a write waited after the budget was spent";
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(text, start);

  close(holder);
  EXPECT_TRUE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
  holder = HoldWriterLock(path);
  ASSERT_GE(holder, 0);
  PlatformStartLockBudget();
  clock_gettime(CLOCK_MONOTONIC, &started);
  EXPECT_FALSE(PlatformWriteProfileString("MailReplication", "MailServer", "newer", path.c_str()));
  EXPECT_GE(SecondsSince(started), 1.9) << "a new budget did not wait again";
  close(holder);
  PlatformStartLockBudget();
}

// Another user who may read the status file takes its lock (a read lock
// needs no more) and tries the writers' lock file: neither stalls a write,
// for the lock file, made with access for its owner alone, cannot be
// opened by that user. Root only, to run the holder as another user.
TEST(WriterLock, AnotherUsersLockStallsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the holder as another user";
  TempFolder folder;
  chmod(folder.path().c_str(), 0755);
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(PlatformWriteProfileString("MailReplication", "Made", "lock file", path.c_str()));
  struct stat made;
  ASSERT_EQ(stat((path + ".lock").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = open(path.c_str(), O_RDONLY);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(4);
    // The writers' lock file is not to be had.
    if (open((path + ".lock").c_str(), O_RDONLY) >= 0) _exit(5);
    char signal = 'L';
    if (write(ready[1], &signal, 1) != 1) _exit(6);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1) << "the holder could not lock, or opened the lock file";
  close(ready[0]);
  PlatformStartLockBudget();
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  EXPECT_TRUE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
  EXPECT_LT(SecondsSince(started), 0.5);
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_NE(text.find("MailServer=new"), std::string::npos) << Visible(text);
}

// What a write does when the writers' lock cannot be had the usual way,
// each a decision: a file system that offers no locks is written without
// (it cannot exclude writers at all, as administration.md says); a lock
// file that is there but not ours to open, or a lock call that fails
// otherwise, fails the write and leaves the file as it was; a folder that
// takes no new file has the status file itself locked instead.
struct LockFault {
  const char* name;
  const char* call;  // refused for the whole write
  int error;
  bool lockFileOfAnother;  // the lock file is there, and we may not open it
  bool written;
};

const LockFault kLockFaults[] = {
    {"no locks on the file system", "fcntl", ENOLCK, false, true},
    {"lock refused otherwise", "fcntl", EIO, false, false},
    {"lock file cannot be opened", "open", EIO, false, false},
    {"lock file of another user", nullptr, 0, true, false},
};

class WriterLockFault : public ::testing::TestWithParam<LockFault> {};

TEST_P(WriterLockFault, WritesOnlyAsDecided) {
  const LockFault& c = GetParam();
  if (c.lockFileOfAnother && geteuid() == 0) {
    GTEST_SKIP() << "root opens any file: run as another user to see this case";
  }
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  const char before[] = "[MailReplication]\nMailServer=old\n";
  WriteWholeFile(path, before);
  if (c.lockFileOfAnother) {
    WriteWholeFile(path + ".lock", "");
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0), 0);
  }
  PlatformStartLockBudget();
  PlatformFaultArm(0, 0);
  if (c.call != nullptr) PlatformFaultRefuse(c.call, (uint32_t)c.error);
  // The status file's own open comes first and must not be refused.
  if (c.call != nullptr && std::string(c.call) == "open") {
    PlatformFaultDisarm();
    PlatformFaultArm(2, (uint32_t)c.error);
  }
  const int result =
      PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str());
  const std::string fired = PlatformFaultFiredCall() != nullptr ? PlatformFaultFiredCall() : "";
  PlatformFaultDisarm();
  if (c.call != nullptr && std::string(c.call) == "open") ASSERT_EQ(fired, "open");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(result != 0, c.written);
  EXPECT_EQ(text, c.written ? std::string("[MailReplication]\nMailServer=new\n") : before);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriterLockFault, ::testing::ValuesIn(kLockFaults),
                         [](const ::testing::TestParamInfo<LockFault>& info) {
                           return CaseName(info.param.name);
                         });

// A folder that takes no new file (here a lock file's name that cannot be
// made: a folder in its place would be a hostile file; the folder made
// read-only needs a user other than root): the status file itself is locked,
// and a held lock on it fails the write after the wait.
TEST(WriterLock, FolderWithoutNewFilesLocksTheFileItself) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);
  PlatformStartLockBudget();
  EXPECT_TRUE(PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str()));
  int holder = open(path.c_str(), O_RDWR);
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  EXPECT_FALSE(PlatformWriteProfileString("MailReplication", "MailServer", "newer", path.c_str()));
  close(holder);
  chmod(folder.path().c_str(), 0755);
  PlatformStartLockBudget();
}

// The descriptors of this process open on the file at `path` (the same
// inode), found by /proc/self/fd.
std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> found;
  struct stat wanted;
  if (stat(path.c_str(), &wanted) != 0) return found;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  const int own = dirfd(listing);
  while (struct dirent* entry = readdir(listing)) {
    const int fd = atoi(entry->d_name);
    struct stat info;
    if (entry->d_name[0] == '.' || fd == own || fstat(fd, &info) != 0) continue;
    if (info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino) found.push_back(fd);
  }
  closedir(listing);
  return found;
}

bool SetLock(int fd, short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool WriteKey(const std::string& path, const char* key, const char* value) {
  return PlatformWriteProfileString("MailReplication", key, value, path.c_str()) != 0;
}

// The lock file stays open from one write to the next, for this process
// alone: close-on-exec, and closed once the process writes another status
// file (its data folder changed).
TEST(WriterLock, KeptLockFileIsClosedOnExecAndWhenTheStatusFileChanges) {
  TempFolder one, two;
  const std::string first = one.File("kolvane1.ini"), second = two.File("kolvane1.ini");
  ASSERT_TRUE(WriteKey(first, "MailServer", "a"));
  const std::vector<int> kept = DescriptorsOn(first + ".lock");
  ASSERT_EQ(kept.size(), 1u) << "the lock file is not kept open";
  EXPECT_NE(fcntl(kept[0], F_GETFD) & FD_CLOEXEC, 0) << "an exec would inherit the lock file";
  ASSERT_TRUE(WriteKey(first, "MailServer", "b"));
  EXPECT_EQ(DescriptorsOn(first + ".lock"), kept) << "opened again, not kept";
  ASSERT_TRUE(WriteKey(second, "MailServer", "c"));
  EXPECT_TRUE(DescriptorsOn(first + ".lock").empty()) << "the first folder's lock file stays open";
  EXPECT_EQ(DescriptorsOn(second + ".lock").size(), 1u);
}

// A lock file removed, or replaced by a rename, while the process keeps the
// old one open: writers that open the name now lock another file, so the
// kept one is dropped and the name opened again. Replaced and held by
// another writer, the write waits for that writer, and fails when it does
// not let go.
TEST(WriterLock, LockFileRemovedOrReplacedIsOpenedAgain) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  const std::string lock = path + ".lock";
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  PlatformStartLockBudget();
  ASSERT_TRUE(WriteKey(path, "MailServer", "a"));
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_TRUE(WriteKey(path, "MailServer", "b"));
  EXPECT_EQ(DescriptorsOn(lock).size(), 1u) << "the lock file was not made again";

  WriteWholeFile(lock + ".new", "");
  ASSERT_EQ(rename((lock + ".new").c_str(), lock.c_str()), 0);
  int holder = HoldWriterLock(path);
  ASSERT_GE(holder, 0);
  PlatformStartLockBudget();
  EXPECT_FALSE(WriteKey(path, "MailServer", "c")) << "written beside the new lock file's holder";
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(text, "[MailReplication]\nMailServer=b\n");
  close(holder);
  PlatformStartLockBudget();
  EXPECT_TRUE(WriteKey(path, "MailServer", "d"));
}

// Threads of one process share the kept lock file's one open file
// description, whose lock cannot keep them apart: they take turns, and no
// key one of them writes is lost to the other's write.
TEST(WriterLock, ThreadsOfOneProcessLoseNoKey) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\n");
  ASSERT_TRUE(WriteKey(path, "Start", "1"));  // the lock file kept from here on
  int failed[kWriters] = {};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      for (int key = 0; key < kKeysEach; ++key) {
        const std::string value(1 + (key * 7 + writer * 3) % 40, (char)('a' + writer));
        failed[writer] += !WriteKey(path, KeyName(writer, key).c_str(), "v");
        failed[writer] += !WriteKey(path, "Shared", value.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(failed[writer], 0);
    for (int key = 0; key < kKeysEach; ++key) {
      EXPECT_NE(text.find(KeyName(writer, key) + "=v\n"), std::string::npos)
          << KeyName(writer, key) << " lost: " << Visible(text);
    }
  }
}

// A forked child does not write under the parent's lock: the kept
// descriptor it inherits shares the parent's open file description, whose
// lock the child could take while the parent holds it. The parent holds it
// here as during one of its writes; the child's write waits for it and
// fails.
TEST(WriterLock, ForkedChildTakesALockOfItsOwn) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  ASSERT_TRUE(WriteKey(path, "MailServer", "parent"));
  const std::vector<int> kept = DescriptorsOn(path + ".lock");
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(SetLock(kept[0], F_WRLCK));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PlatformStartLockBudget();
    _exit(WriteKey(path, "MailServer", "child") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child wrote while its parent held the lock";
  ASSERT_TRUE(SetLock(kept[0], F_UNLCK));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(text, "[MailReplication]\nMailServer=parent\n");
}

// A writer killed mid-write whose child lives on: the child's copy of the
// kept descriptor would keep the lock's open file description, and with it
// the lock, for as long as the child runs, and every write of every other
// process would fail. The child closes its copy when it is forked.
TEST(WriterLock, ChildOfAWriterKilledMidWriteKeepsNoLock) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    if (!WriteKey(path, "MailServer", "writer")) _exit(3);
    const std::vector<int> kept = DescriptorsOn(path + ".lock");
    if (kept.size() != 1 || !SetLock(kept[0], F_WRLCK)) _exit(4);
    // The grandchild says it is there once its fork has returned, with
    // whatever a fork's child does done.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      grandchild = getpid();
      if (write(ready[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(5);
      close(ready[1]);
      pause();
      _exit(0);
    }
    if (grandchild < 0) _exit(6);
    pause();
    _exit(0);
  }
  close(ready[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), (ssize_t)sizeof grandchild);
  close(ready[0]);
  kill(writer, SIGKILL);
  int status;
  waitpid(writer, &status, 0);
  const int holder = HoldWriterLock(path);
  kill(grandchild, SIGKILL);
  EXPECT_GE(holder, 0) << "the killed writer's child still holds its lock";
  if (holder >= 0) close(holder);
}

// A fork while another thread of the process is in the middle of a write
// (here waiting for another writer's lock, with this process's turn held):
// the child has no such thread, and its own writes must not wait for it.
TEST(WriterLock, ChildForkedWhileAThreadWritesCanWrite) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  ASSERT_TRUE(WriteKey(path, "MailServer", "a"));
  const int holder = HoldWriterLock(path);
  ASSERT_GE(holder, 0);
  PlatformStartLockBudget();
  int written = 0;
  std::thread waiting([&] { written = WriteKey(path, "MailServer", "thread"); });
  usleep(200 * 1000);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The holder's open file description is the child's too: its unlock
    // lets both the parent's thread and the child go on.
    SetLock(holder, F_UNLCK);
    PlatformStartLockBudget();
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const bool ok = WriteKey(path, "Child", "1");
    _exit(ok && SecondsSince(started) < 1.0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  waiting.join();
  close(holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's write waited for a thread it does not have";
  EXPECT_TRUE(written);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_NE(text.find("Child=1\n"), std::string::npos) << Visible(text);
}

// The unlock after a write fails: the write stands, and the lock file is
// closed, which ends the lock all the same; the next write opens it again.
TEST(WriterLock, FailedUnlockClosesTheLockFile) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  WriteWholeFile(path, "[MailReplication]\nMailServer=old\n");
  ASSERT_TRUE(WriteKey(path, "MailServer", "v0"));
  PlatformFaultArm(0, 0);
  ASSERT_TRUE(WriteKey(path, "MailServer", "v1"));
  const uint32_t calls = PlatformFaultCalls();
  PlatformFaultDisarm();
  PlatformFaultArm(calls, EIO);
  const bool written = WriteKey(path, "MailServer", "v2");
  const std::string fired = PlatformFaultFiredCall() != nullptr ? PlatformFaultFiredCall() : "";
  PlatformFaultDisarm();
  ASSERT_EQ(fired, "fcntl") << "the write's last call is not its unlock";
  EXPECT_TRUE(written);
  EXPECT_TRUE(DescriptorsOn(path + ".lock").empty()) << "the lock file is kept after all";
  const int holder = HoldWriterLock(path);
  EXPECT_GE(holder, 0) << "the lock is still held";
  if (holder >= 0) close(holder);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  EXPECT_EQ(text, "[MailReplication]\nMailServer=v2\n");
  EXPECT_TRUE(WriteKey(path, "MailServer", "v3"));
}

const Route kRoutes[] = {{"replacement", false}, {"in place", true}};

INSTANTIATE_TEST_SUITE_P(Routes, TwoWriters, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return CaseName(info.param.name);
                         });

}  // namespace
