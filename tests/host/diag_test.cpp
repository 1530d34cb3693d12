// The diagnostic log and the status check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diag/check_status.h"
#include "diag/log.h"
#include "fake_client.h"
#include "host/entry.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "unit_support.h"

namespace {

// Each test gets a reset fake client and extension state and a temp folder of its own, so the log
// lines it reads back are the ones it caused.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    folder_ = unit::MakeTempFolder();
    // The last argument overwrites the value left by the test before, whose folder is gone by now.
    setenv("KOLVANE1_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override { unit::RemoveTree(folder_); }

  // As the first notification leaves it.
  void FixLogPath(const std::string& logPath) {
    // The path goes in before the state says it is fixed, because the state is what lets the
    // logger use it. snprintf cuts a path longer than the array rather than running past it.
    std::snprintf(g_state.logPath, sizeof g_state.logPath, "%s", logPath.c_str());
    g_state.pathsState = KV_PATHS_FIXED;
  }
  // Written with a slash, while the tests give the logger the same path with a backslash. Finding
  // the lines here shows that the logger takes both for one file on POSIX.
  std::string LogFile() const { return folder_ + "/kolvane1.log"; }

  std::string folder_;
};

TEST_F(DiagTest, CheckStatus) {
  // The only code with a text. For others the fake returns length 0, and the log then holds no
  // description line.
  fake::client().errorTexts[0x0103] = "File does not exist";
  struct Case {
    OcStatus status;
    int result;
    uint16_t codeLookedUp;  // 0: none
    std::vector<std::string> log;
  };
  // The number logged is the whole status in decimal: 0x8103 is 32768 + 259 = 33027, and 0xC103 is
  // 49152 + 259 = 49411. Both share the text of 0x0103.
  const Case cases[] = {
      {0, 1, 0, {}},
      {0x0103,
       0,
       0x0103,
       {"Local mail file open failed, error code = 259.",
        "Error description is \"File does not exist\"."}},
      // The full word is logged; the text is asked for without the flags.
      {0x8103,
       0,
       0x0103,
       {"Local mail file open failed, error code = 33027.",
        "Error description is \"File does not exist\"."}},
      {0xC103,
       0,
       0x0103,
       {"Local mail file open failed, error code = 49411.",
        "Error description is \"File does not exist\"."}},
      {0x4000, 0, 0, {"Local mail file open failed, error code = 16384."}},
      {0x0222, 0, 0x0222, {"Local mail file open failed, error code = 546."}},
  };
  FixLogPath(folder_ + "\\kolvane1.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Every case compares the whole log, so lines of the case before must be gone. In the first
    // pass there is no file yet, and the result is ignored.
    std::remove(LogFile().c_str());
    fake::client().errorTextCodes.clear();
    EXPECT_EQ(CheckStatus(c.status, "Local mail file open"), c.result);
    EXPECT_EQ(unit::LogMessages(LogFile()), c.log);
    std::vector<uint16_t> asked = fake::client().errorTextCodes;
    if (c.status == 0) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      // The mask drops the two top bits: 0x8103 and 0xC103 both become 0x0103, and 0x4000 becomes
      // 0, which is still asked for once.
      EXPECT_EQ(asked[0], static_cast<uint16_t>(c.status & 0x3FFF));
    }
  }
}

TEST_F(DiagTest, NothingIsWrittenBeforeThePathsAreFixed) {
  // The path is complete and usable here, so only the state can be what holds the messages back.
  std::snprintf(g_state.logPath, sizeof g_state.logPath, "%s\\kolvane1.log", folder_.c_str());
  g_state.pathsState = KV_PATHS_FIXING;  // another thread is still fixing them
  LogMessage("dropped %d", 1);
  // The result does not depend on the log: a failed status still gives 0 while its message is
  // dropped.
  EXPECT_EQ(CheckStatus(5, "Get user name"), 0);
  EXPECT_TRUE(unit::ReadLines(LogFile()).empty());
}

TEST_F(DiagTest, LineFormatAndLongMessagesCut) {
  FixLogPath(folder_ + "\\kolvane1.log");
  // The second may change during the call, so the times before and after bracket the stamp.
  std::time_t before = std::time(nullptr);
  LogMessage("%s failed, error code = %hu.", "Note open", static_cast<unsigned short>(7));
  std::time_t after = std::time(nullptr);
  std::string longText(5000, 'x');
  LogMessage("%s", longText.c_str());
  // 4095 characters is the longest message kept whole. This one sits exactly on the limit, while
  // the 5000 before it are cut to 4095.
  LogMessage("%s", std::string(4095, 'y').c_str());
  // Shows that a cut message still gets its line end, as this one must start a line of its own.
  LogMessage("after");

  std::vector<std::string> lines = unit::ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(unit::IsWellFormedLogLine(line)) << line.substr(0, 40);
    EXPECT_EQ(line.find('\r'), std::string::npos) << "LF line ends on POSIX";
  }
  // The stamp is the local time of the call.
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
    allowed.insert(stamp);
  }
  // The stamp takes 15 characters, 8 for the date, a blank and 6 for the time. Two blanks follow,
  // so the message starts at 17.
  EXPECT_EQ(allowed.count(lines[0].substr(0, 15)), 1u) << lines[0];
  EXPECT_EQ(lines[0].substr(15), "  Note open failed, error code = 7.");
  EXPECT_EQ(lines[1].substr(17), std::string(4095, 'x'));
  EXPECT_EQ(lines[2].substr(17), std::string(4095, 'y'));
  EXPECT_EQ(lines[3].substr(17), "after");
}

// Text from outside (an error text, a name, a path) can hold line breaks,
// even a whole forged line; a NUL ends it, as it ends any C text.
TEST_F(DiagTest, LineBreaksInAMessageBecomeBlanks) {
  struct Case {
    std::string argument;  // may hold a NUL
    std::string message;
  };
  // Each CR and each LF becomes one blank by itself, so a CR LF pair leaves two. In the last case
  // the length 13 keeps the NUL inside the string, and c_str() then ends the text at "cut".
  const Case cases[] = {
      {"a\r\nb", "text a  b."},
      {"a\rb\nc", "text a b c."},
      {"\r\n20250601 120000  Mail server set to \"Evil\".\r\n",
       "text   20250601 120000  Mail server set to \"Evil\".  ."},
      {std::string("cut\0\r\nforged", 13), "text cut."},
  };
  FixLogPath(folder_ + "\\kolvane1.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(LogFile().c_str());
    LogMessage("text %s.", c.argument.c_str());
    std::vector<std::string> lines = unit::ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(unit::IsWellFormedLogLine(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(17), c.message);
  }
  // The same holds for the format itself and for the first line's writer.
  std::remove(LogFile().c_str());
  LogMessageTo((folder_ + "\\kolvane1.log").c_str(), "one\ntwo\r");
  EXPECT_EQ(unit::LogMessages(LogFile()), std::vector<std::string>{"one two "});
}

TEST_F(DiagTest, LogThatCannotBeOpenedLosesTheMessageAndReleasesTheMutex) {
  // A real mutex is needed, since its release after the failed open is what the test is about.
  g_state.logMutex = PlatformCreateSessionMutex(KV_LOG_MUTEX_NAME);
  ASSERT_NE(g_state.logMutex, nullptr);
  FixLogPath(folder_ + "\\missing\\kolvane1.log");
  LogMessage("lost");
  // Another thread must get the mutex at once: it was released.
  std::string good = folder_ + "\\kolvane1.log";
  // Logged from a second thread because a thread that already owns a mutex may be let in again,
  // which would hide one left locked.
  auto other = std::async(std::launch::async, [&] { LogMessageTo(good.c_str(), "written"); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the log mutex was not released";
  EXPECT_EQ(unit::LogMessages(LogFile()), std::vector<std::string>{"written"});
  // The missing folder was not created.
  EXPECT_TRUE(unit::ReadLines(folder_ + "/missing/kolvane1.log").empty());
}

TEST_F(DiagTest, DeletedLogIsCreatedAgain) {
  FixLogPath(folder_ + "\\kolvane1.log");
  LogMessage("one");
  ASSERT_EQ(std::remove(LogFile().c_str()), 0);
  LogMessage("two");
  // Only the second message is there, so the file is opened by name for each one. A file kept open
  // would have taken "two" into the deleted log.
  EXPECT_EQ(unit::LogMessages(LogFile()), std::vector<std::string>{"two"});
}

// Many threads at once: every line whole and well formed, none lost. Under
// TSan this also checks that the local-time conversion shares no record.
TEST_F(DiagTest, ConcurrentWritersNeverInterleave) {
  g_state.logMutex = PlatformCreateSessionMutex(KV_LOG_MUTEX_NAME);
  ASSERT_NE(g_state.logMutex, nullptr);
  FixLogPath(folder_ + "\\kolvane1.log");
  const int threads = 8;
  const int perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      // Length and letter differ by thread, from 100 times 'a' for thread 0 to 359 times 'h' for
      // thread 7, so a piece of another thread's line would show.
      std::string filler(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < perThread; ++i) {
        LogMessage("thread %d line %d %s", t, i, filler.c_str());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<std::string> messages = unit::LogMessages(LogFile());
  ASSERT_EQ(messages.size(), static_cast<size_t>(threads * perThread));
  // The next line number expected from each thread. Threads may mix in any order, but each one's
  // own numbers must run from 0 without a gap.
  std::vector<int> next(threads, 0);
  for (const std::string& message : messages) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d", &t, &i), 2) << message;
    // The number comes from the log text, so its range is checked before it indexes the list.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    std::string filler(100 + t * 37, static_cast<char>('a' + t));
    EXPECT_EQ(message, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
  }
}

}  // namespace
