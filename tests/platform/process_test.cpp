// The rest of the POSIX layer: image name, atomics, text, time, files, the
// unload hook.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

// Checks the platform layer's functions against results the system itself can confirm: file
// contents, a pipe, the C library's clock, and threads or child processes running at once. The
// tests share no data with each other. Those that touch files work in a temporary folder of their
// own, and those that fork wait for their children before they finish.
TEST(Process, MainImageNameIsTheProgramsBaseName) {
  char name[261];
  size_t length = PlatformMainImageName(name, sizeof name);
  EXPECT_STREQ(name, "platform_tests");
  EXPECT_EQ(length, strlen("platform_tests"));
  // Too small: nothing rather than a name cut short, and no byte past it.
  char small[8];
  memset(small, 'x', sizeof small);
  // The call is told of 6 bytes though the array has 8, so the 'x' at index 6 would show a write
  // past the capacity.
  EXPECT_EQ(PlatformMainImageName(small, 6), 0u);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[6], 'x');
  EXPECT_STREQ(PlatformClientImageName(), "ostracl");
}

// The child passes the pipe's write end to the hook and ends; the parent sees that the hook ran by
// the byte 'U' it reads.
TEST(Process, UnloadHookRunsWhenTheProcessEnds) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so only the child's copy changes and the test program's own hook is left
    // as it was.
    g_unloadSignalFd = pipes[1];
    exit(0);  // runs the destructor functions
  }
  // With the parent's write end closed, a child that ends without writing gives end of file, and
  // read returns 0 instead of waiting forever.
  close(pipes[1]);
  char got = 0;
  EXPECT_EQ(read(pipes[0], &got, 1), 1);
  EXPECT_EQ(got, 'U');
  waitpid(child, nullptr, 0);
  close(pipes[0]);
}

TEST(Atomics, CompareExchange) {
  volatile int32_t word = 5;
  // The new value comes before the expected one, and the result is the value the word held before
  // the call, whether or not it was changed.
  EXPECT_EQ(PlatformCompareExchange(&word, 9, 4), 5);  // no match: unchanged
  EXPECT_EQ(word, 5);
  EXPECT_EQ(PlatformCompareExchange(&word, 9, 5), 5);  // match: stored
  EXPECT_EQ(word, 9);
  PlatformAtomicStore(&word, -3);
  EXPECT_EQ(PlatformAtomicLoad(&word), -3);

  // Exactly one of many threads claims a free flag.
  volatile int32_t flag = 0;
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Only the thread that finds 0 stores 1; the others get 1 back and do not count.
      if (PlatformCompareExchange(&flag, 1, 0) == 0) claims.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(claims.load(), 1);
}

TEST(Atomics, SixtyFourBitWordsAreNeverTorn) {
  volatile uint64_t word = 0;
  // The patterns differ in every bit, so a read that mixes halves, such as 0x0123456776543210,
  // equals neither.
  const uint64_t patterns[2] = {0x0123456789abcdefull, 0xfedcba9876543210ull};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) PlatformAtomicStore64(&word, patterns[i & 1]);
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    uint64_t seen = PlatformAtomicLoad64(&word);
    // Zero is accepted because the reader may look before the writer's first store.
    torn += seen != 0 && seen != patterns[0] && seen != patterns[1];
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(Text, LowerCaseIsAscii) {
  // The two bytes above 0x7f are capital letters in Latin-1 and must stay as they are.
  char text[] = "OSTRACL.EXE Mixed \xc4\xd6";
  PlatformLowerCase(text);
  EXPECT_STREQ(text, "ostracl.exe mixed \xc4\xd6");
}

TEST(Time, LocalTimeMatchesTheCLibrary) {
  struct tm ours;
  time_t before = time(nullptr);
  ASSERT_EQ(PlatformLocalTimeNow(&ours), 1);
  time_t after = time(nullptr);
  // Turning the local fields back into seconds must land between the two clock readings, which
  // allows for a second passing during the call.
  time_t back = mktime(&ours);
  EXPECT_GE(back, before);
  EXPECT_LE(back, after);
}

TEST(Files, AttributesAndSystemDirectory) {
  TempFolder folder;
  WriteWholeFile(folder.File("ostra.ini"), "x");
  EXPECT_EQ(PlatformFileAttributes(folder.File("absent").c_str()), PLATFORM_INVALID_ATTRIBUTES);
  EXPECT_EQ(PlatformFileAttributes(folder.path().c_str()), PLATFORM_ATTRIBUTE_DIRECTORY);
  // A backslash before the file name must work as a separator here too.
  uint32_t file = PlatformFileAttributes((folder.path() + "\\ostra.ini").c_str());
  EXPECT_NE(file, PLATFORM_INVALID_ATTRIBUTES);
  EXPECT_EQ(file & PLATFORM_ATTRIBUTE_DIRECTORY, 0u);

  char directory[261];
  setenv("KOLVANE1_SYSTEM_DIR", "/opt/system", 1);
  EXPECT_EQ(PlatformSystemDirectory(directory, sizeof directory), 11u);
  EXPECT_STREQ(directory, "/opt/system");
  // The path has 11 characters and needs 12 bytes with its terminator, so a capacity of 11 yields
  // 0.
  EXPECT_EQ(PlatformSystemDirectory(directory, 11), 0u) << "no room for the terminator";
  unsetenv("KOLVANE1_SYSTEM_DIR");
  EXPECT_EQ(PlatformSystemDirectory(directory, sizeof directory), 4u);
  EXPECT_STREQ(directory, "/etc");
}

TEST(Files, AppendLogLine) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.log");
  const std::string windowsStyle = folder.path() + "\\kolvane1.log";
  EXPECT_EQ(PlatformAppendLogLine(windowsStyle.c_str(), "20240102 030405", "Ostra is starting."),
            1);
  // The first line was written through a backslash path and this one through a slash; both must
  // reach the same file.
  EXPECT_EQ(PlatformAppendLogLine(path.c_str(), "20240102 030406", "second"), 1);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(path, &content));
  EXPECT_EQ(content, "20240102 030405  Ostra is starting.\n20240102 030406  second\n");
  // A missing folder is not created; the call reports 0.
  EXPECT_EQ(PlatformAppendLogLine(folder.File("absent/kolvane1.log").c_str(), "s", "m"), 0);
}

TEST(Files, ConcurrentAppendersNeverInterleave) {
  // No mutex here: the single write per line alone keeps lines whole.
  TempFolder folder;
  const std::string path = folder.File("kolvane1.log");
  const int kProcesses = 4, kLines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child has its own letter and length, from 1000 'a's to 2500 'd's, so a line shows who
      // wrote it and how long it must be.
      std::string message(1000 + p * 500, static_cast<char>('a' + p));
      for (int i = 0; i < kLines; ++i)
        PlatformAppendLogLine(path.c_str(), "stamp", message.c_str());
      // Ends the child without running the exit handlers and destructors inherited from the test
      // program.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) waitpid(child, nullptr, 0);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(path, &content));
  std::istringstream lines(content);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Guards the read of line[7], the first letter after the seven characters of "stamp  ".
    ASSERT_GE(line.size(), 8u);
    ASSERT_EQ(line.substr(0, 7), "stamp  ");
    char letter = line[7];
    // A line of 'c's, for example, must have 7 + 1000 + 2 * 500 = 2007 characters.
    ASSERT_EQ(line.size(), 7u + 1000 + (letter - 'a') * 500);
    ASSERT_EQ(line.find_first_not_of(letter, 7), std::string::npos);
  }
  // The children do not check their calls, so a lost line shows only here, as a total below 4 *
  // 300 = 1200.
  EXPECT_EQ(count, kProcesses * kLines);
}

}  // namespace
