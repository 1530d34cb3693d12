// The log kept open between lines: every line goes to the file the path
// names when it is written, whatever became of the file the last line went
// to.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

struct Change {
  const char* name;
  // What happens to the log at `path` after its first line; `folder` is the
  // folder it lies in.
  std::function<void(const std::string& path, const std::string& folder)> apply;
  bool secondLineAtPath;  // else the second append reports the log unopened
};

const Change kChanges[] = {
    {"nothing", [](const std::string&, const std::string&) {}, true},
    {"moved away",
     [](const std::string& path, const std::string& folder) {
       ASSERT_EQ(rename(path.c_str(), (folder + "/old.log").c_str()), 0);
     },
     true},
    {"removed", [](const std::string& path, const std::string&) { unlink(path.c_str()); }, true},
    {"replaced by another file",
     [](const std::string& path, const std::string& folder) {
       WriteWholeFile(folder + "/new.log", "");
       ASSERT_EQ(rename((folder + "/new.log").c_str(), path.c_str()), 0);
     },
     true},
    {"replaced by a FIFO",
     [](const std::string& path, const std::string&) {
       unlink(path.c_str());
       ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     false},
    {"replaced by a folder",
     [](const std::string& path, const std::string&) {
       unlink(path.c_str());
       ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
     },
     false},
};

class KeptLog : public ::testing::TestWithParam<Change> {};

TEST_P(KeptLog, EachLineGoesToTheFileThePathNamesThen) {
  TempFolder folder;
  const std::string path = folder.File("kolvane1.log");
  ASSERT_TRUE(PlatformAppendLogLine(path.c_str(), "20260101 000000", "First."));
  GetParam().apply(path, folder.path());
  const int opened = PlatformAppendLogLine(path.c_str(), "20260101 000001", "Second.");
  std::string first;
  const bool moved = ReadWholeFile(folder.File("old.log"), &first);
  if (moved) EXPECT_EQ(first, "20260101 000000  First.\n") << "a line went to the moved log";
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  if (!GetParam().secondLineAtPath) {
    EXPECT_EQ(opened, 0);
    return;
  }
  EXPECT_EQ(opened, 1);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  const bool fresh = moved || std::string(GetParam().name) != "nothing";
  EXPECT_EQ(text,
            std::string(fresh ? "" : "20260101 000000  First.\n") + "20260101 000001  Second.\n");
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptLog, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return CaseName(info.param.name);
                         });

}  // namespace
