// The POSIX session mutex and presence object, across threads and processes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

const char kPresence[] = "Global\\Kolvane1 Event";
const char kMutex[] = "Kolvane1_Logmsg_Mutex";

// Each test gets its own runtime folder.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KOLVANE1_RUNTIME_DIR", folder_.path().c_str(), 1); }
  void TearDown() override { unsetenv("KOLVANE1_RUNTIME_DIR"); }
  TempFolder folder_;
};

// Shared between processes: how many are inside the critical section now,
// and how often more than one was.
struct Overlap {
  std::atomic<int> inside;
  std::atomic<int> overlaps;
  std::atomic<int> entries;
};

Overlap* SharedOverlap() {
  void* block =
      mmap(nullptr, sizeof(Overlap), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) abort();
  return new (block) Overlap{};
}

void CriticalSection(PlatformHandle mutex, Overlap* overlap, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    PlatformWaitMutex(mutex);
    if (overlap->inside.fetch_add(1) != 0) overlap->overlaps.fetch_add(1);
    overlap->entries.fetch_add(1);
    usleep(50);
    overlap->inside.fetch_sub(1);
    PlatformReleaseMutex(mutex);
  }
}

TEST_F(SyncTest, MutexExcludesThreadsSharingOneHandleAndThoseWithTheirOwn) {
  PlatformHandle shared = PlatformCreateSessionMutex(kMutex);
  ASSERT_NE(shared, nullptr);
  Overlap* overlap = SharedOverlap();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      if (t < 2) {
        CriticalSection(shared, overlap, 200);
      } else {
        PlatformHandle own = PlatformCreateSessionMutex(kMutex);
        CriticalSection(own, overlap, 200);
        PlatformCloseHandle(own);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlap->entries.load(), 800);
  EXPECT_EQ(overlap->overlaps.load(), 0);
  PlatformCloseHandle(shared);
  munmap(overlap, sizeof *overlap);
}

TEST_F(SyncTest, MutexExcludesProcesses) {
  Overlap* overlap = SharedOverlap();
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PlatformHandle mutex = PlatformCreateSessionMutex(kMutex);
      if (mutex == nullptr) _exit(2);
      CriticalSection(mutex, overlap, 150);
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(overlap->entries.load(), 600);
  EXPECT_EQ(overlap->overlaps.load(), 0);
  munmap(overlap, sizeof *overlap);
}

TEST_F(SyncTest, MutexIsRecursiveAndIgnoresStrayReleases) {
  PlatformHandle mutex = PlatformCreateSessionMutex(kMutex);
  ASSERT_NE(mutex, nullptr);
  PlatformWaitMutex(mutex);
  PlatformWaitMutex(mutex);
  PlatformReleaseMutex(mutex);
  // Still owned once: another process cannot get in.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PlatformHandle other = PlatformCreateSessionMutex(kMutex);
    PlatformReleaseMutex(other);  // a release without ownership changes nothing
    PlatformWaitMutex(other);
    ssize_t ignored = write(pipes[1], "in", 2);
    (void)ignored;
    _exit(0);
  }
  std::thread stray([mutex] { PlatformReleaseMutex(mutex); });
  stray.join();
  usleep(100 * 1000);
  fcntl(pipes[0], F_SETFL, O_NONBLOCK);
  char got[2];
  EXPECT_EQ(read(pipes[0], got, 2), -1) << "the child got in while the mutex was held";
  PlatformReleaseMutex(mutex);
  fcntl(pipes[0], F_SETFL, 0);
  EXPECT_EQ(read(pipes[0], got, 2), 2);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipes[0]);
  close(pipes[1]);
  PlatformCloseHandle(mutex);
}

// In a child process: 0 when the presence object is held elsewhere, as
// another client would find it (open succeeds, create reports "existed");
// 1 to 3 name the step that said otherwise.
int SeesPresenceHeld() {
  PlatformHandle opened = PlatformOpenPresence(kPresence);
  if (opened == nullptr) return 1;
  PlatformCloseHandle(opened);
  int again = -1;
  PlatformHandle created = PlatformCreatePresence(kPresence, &again);
  if (created == nullptr) return 2;
  PlatformCloseHandle(created);
  return again == 1 ? 0 : 3;
}

// Runs `body` in a child process and returns its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SyncTest, PresenceOpenAndCreateAcrossProcesses) {
  // Nobody holds it: open finds nothing.
  EXPECT_EQ(InChild([] { return PlatformOpenPresence(kPresence) == nullptr ? 0 : 1; }), 0);

  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(existed, 0);

  // Held here: another process opens it, and its create reports "existed".
  EXPECT_EQ(InChild(SeesPresenceHeld), 0);
  // The same process sees it too, as it would on Windows.
  PlatformHandle opened = PlatformOpenPresence(kPresence);
  EXPECT_NE(opened, nullptr);
  PlatformCloseHandle(opened);
  int again = -1;
  PlatformHandle second = PlatformCreatePresence(kPresence, &again);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(again, 1);
  PlatformCloseHandle(second);
  // Closing those extra handles did not give it up.
  EXPECT_EQ(InChild([] { return PlatformOpenPresence(kPresence) != nullptr ? 0 : 1; }), 0);

  PlatformCloseHandle(held);
  EXPECT_EQ(InChild([] {
              if (PlatformOpenPresence(kPresence) != nullptr) return 1;
              int flag = -1;
              PlatformHandle created = PlatformCreatePresence(kPresence, &flag);
              return created != nullptr && flag == 0 ? 0 : 2;
            }),
            0);
}

TEST_F(SyncTest, PresenceOfADeadProcessIsGone) {
  EXPECT_EQ(InChild([] {
              int existed = -1;
              PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
              // Exits holding it, without closing.
              return held != nullptr && existed == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(PlatformOpenPresence(kPresence), nullptr);
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(existed, 0);
  PlatformCloseHandle(held);
}

TEST_F(SyncTest, PresenceNamesAreDistinct) {
  int existed = -1;
  PlatformHandle a = PlatformCreatePresence("Global\\Kolvane1 Event", &existed);
  ASSERT_NE(a, nullptr);
  const char* others[] = {"Global\\Kolvane1_Event", "Global/Kolvane1 Event",
                          "Global%5cKolvane1%20Event", "Kolvane1 Event"};
  for (const char* other : others) {
    PlatformHandle b = PlatformCreatePresence(other, &existed);
    ASSERT_NE(b, nullptr) << other;
    EXPECT_EQ(existed, 0) << other;
    PlatformCloseHandle(b);
  }
  // Case is not a difference, as with Windows object names.
  PlatformHandle c = PlatformCreatePresence("GLOBAL\\KOLVANE1 EVENT", &existed);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(existed, 1);
  PlatformCloseHandle(c);
  PlatformCloseHandle(a);
}

TEST_F(SyncTest, ProcessesStartingTogetherLeaveExactlyOneHolder) {
  for (int round = 0; round < 10; ++round) {
    int start[2], report[2], stop[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(stop), 0);
    const int kProcesses = 6;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char go;
        close(start[1]);
        if (read(start[0], &go, 1) != 0) _exit(9);
        // The entry point's sequence: open, else create, back off on "existed".
        char outcome = 'p';
        PlatformHandle opened = PlatformOpenPresence(kPresence);
        if (opened != nullptr) {
          PlatformCloseHandle(opened);
        } else {
          int existed = 0;
          PlatformHandle created = PlatformCreatePresence(kPresence, &existed);
          if (created != nullptr && !existed) outcome = 'h';
          if (created != nullptr && existed) PlatformCloseHandle(created);
        }
        ssize_t ignored = write(report[1], &outcome, 1);
        (void)ignored;
        close(stop[1]);
        ignored = read(stop[0], &go, 1);  // hold until the parent has counted
        _exit(0);
      }
      children.push_back(child);
    }
    close(start[0]);
    close(start[1]);  // everybody starts at once
    int holders = 0;
    for (int p = 0; p < kProcesses; ++p) {
      char outcome = 0;
      ASSERT_EQ(read(report[0], &outcome, 1), 1);
      holders += outcome == 'h';
    }
    EXPECT_EQ(holders, 1) << "round " << round;
    close(stop[1]);
    close(stop[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    close(report[0]);
    close(report[1]);
  }
}

TEST(SyncFolders, DefaultSessionFolderIsPrivateAndNeverALink) {
  TempFolder xdg;
  unsetenv("KOLVANE1_RUNTIME_DIR");
  const char* saved = getenv("XDG_RUNTIME_DIR");
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", xdg.path().c_str(), 1);

  PlatformHandle mutex = PlatformCreateSessionMutex(kMutex);
  EXPECT_NE(mutex, nullptr);
  PlatformCloseHandle(mutex);
  struct stat info;
  ASSERT_EQ(lstat(xdg.File("kolvane1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Opened by others: refused.
  chmod(xdg.File("kolvane1").c_str(), 0777);
  EXPECT_EQ(PlatformCreateSessionMutex(kMutex), nullptr);
  // A link planted in its place: refused, nothing created at its target.
  TempFolder elsewhere;
  rmdir(xdg.File("kolvane1").c_str());
  unlink(xdg.File("kolvane1/kolvane1_logmsg_mutex.lock").c_str());
  system(("rm -rf '" + xdg.File("kolvane1") + "'").c_str());
  ASSERT_EQ(symlink(elsewhere.path().c_str(), xdg.File("kolvane1").c_str()), 0);
  EXPECT_EQ(PlatformCreateSessionMutex(kMutex), nullptr);
  EXPECT_TRUE(FolderEntries(elsewhere.path()).empty());

  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(SyncFolders, LockFileLinkIsNotFollowed) {
  TempFolder runtime;
  TempFolder elsewhere;
  setenv("KOLVANE1_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::string target = elsewhere.File("victim");
  ASSERT_EQ(symlink(target.c_str(), runtime.File("global%5ckolvane1%20event.lock").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), runtime.File("kolvane1_logmsg_mutex.lock").c_str()), 0);
  int existed = -1;
  PlatformHandle presence = PlatformCreatePresence(kPresence, &existed);
#if KOLVANE1_PRESENCE_SOCKET
  // The presence object has no file here: the link is not even looked at.
  EXPECT_NE(presence, nullptr);
  EXPECT_EQ(existed, 0);
#else
  EXPECT_EQ(presence, nullptr);
#endif
  PlatformCloseHandle(presence);
  EXPECT_EQ(PlatformCreateSessionMutex(kMutex), nullptr);
  EXPECT_FALSE(FileExists(target));
  unsetenv("KOLVANE1_RUNTIME_DIR");
}

#if KOLVANE1_PRESENCE_SOCKET
// Whoever owns the runtime folder may delete any file in it, even one of
// another user's: the presence object must not be such a file, or a second
// client would serve beside the first. (A lock file can be deleted so: the
// lock-file backend is for systems that have no abstract names.)
TEST_F(SyncTest, PresenceOutlivesTheRuntimeFolderBeingEmptied) {
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(existed, 0);
  PlatformHandle mutex = PlatformCreateSessionMutex(kMutex);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(system(("find '" + folder_.path() + "' -mindepth 1 -delete").c_str()), 0);
  ASSERT_TRUE(FolderEntries(folder_.path()).empty());
  EXPECT_EQ(InChild(SeesPresenceHeld), 0);
  PlatformCloseHandle(mutex);
  PlatformCloseHandle(held);
  EXPECT_EQ(InChild([] { return PlatformOpenPresence(kPresence) == nullptr ? 0 : 1; }), 0);
}

// Tests run side by side, each with a runtime folder of its own: the names
// of their presence objects must not meet, although abstract names are
// machine-wide.
TEST_F(SyncTest, PresenceOfAnotherRuntimeFolderIsAnotherObject) {
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  TempFolder other;
  std::string otherPath = other.path();
  EXPECT_EQ(InChild([&otherPath] {
              setenv("KOLVANE1_RUNTIME_DIR", otherPath.c_str(), 1);
              if (PlatformOpenPresence(kPresence) != nullptr) return 1;
              int flag = -1;
              PlatformHandle created = PlatformCreatePresence(kPresence, &flag);
              if (created == nullptr) return 2;
              return flag == 0 ? 0 : 3;
            }),
            0);
  PlatformCloseHandle(held);
}
#endif

// One runtime folder, however it is spelt, holds one presence object: a
// second client given "/x/" where the first has "/x" must see the first.
TEST_F(SyncTest, PresenceOfOneRuntimeFolderUnderEverySpelling) {
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  const std::string link = folder_.path() + "-link";
  ASSERT_EQ(symlink(folder_.path().c_str(), link.c_str()), 0);
  const std::string spellings[] = {folder_.path() + "/", folder_.path() + "//",
                                   folder_.path() + "/.", link};
  for (const std::string& spelling : spellings) {
    EXPECT_EQ(InChild([&spelling] {
                setenv("KOLVANE1_RUNTIME_DIR", spelling.c_str(), 1);
                if (PlatformOpenPresence(kPresence) == nullptr) return 1;
                int flag = -1;
                PlatformHandle created = PlatformCreatePresence(kPresence, &flag);
                return created != nullptr && flag == 1 ? 0 : 2;
              }),
              0)
        << spelling;
  }
  unlink(link.c_str());
  PlatformCloseHandle(held);
}

// A runtime folder that is not there yet is made, with the folders it lies
// in: the presence object needs it, to be named by it.
TEST_F(SyncTest, RuntimeFolderIsMadeWithItsParents) {
  const std::string deeper = folder_.path() + "/not/yet";
  setenv("KOLVANE1_RUNTIME_DIR", deeper.c_str(), 1);
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(kPresence, &existed);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(existed, 0);
  struct stat info;
  ASSERT_EQ(stat(deeper.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  PlatformCloseHandle(held);
}

}  // namespace
