// Symbolic links at the log's and the status file's names, and leftovers
// of our temporary names, as another user of the data folder may plant
// them. The cases with other owners need root (chown); without it they are
// skipped.
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/common/fault_hook.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

const uid_t kSelf = (uid_t)-2;  // the process's own user, whoever that is
const uid_t kOther = 65534;
const uid_t kThird = 65533;
const uid_t kNobody = (uid_t)-3;  // no target at all: the link names nothing

struct LinkCase {
  const char* name;
  uid_t linkOwner;
  uid_t targetOwner;  // kNobody: the link names nothing
  bool followed;      // by the status file's writer
  bool logFollowed;
};

const LinkCase kLinkCases[] = {
    {"our link to our file", kSelf, kSelf, true, true},
    {"our link to another user's file", kSelf, kOther, true, true},
    {"another user's link to that user's file", kOther, kOther, true, true},
    // The planted link: it would make us write a file its owner cannot.
    {"another user's link to our file", kOther, kSelf, false, false},
    {"another user's link to a third user's file", kOther, kThird, false, false},
    // The log is made where our own link points, as on Windows; the status
    // file's writer leaves a link that names nothing alone.
    {"our link to nothing", kSelf, kNobody, false, true},
    {"another user's link to nothing", kOther, kNobody, false, false},
};

uid_t Resolve(uid_t owner) { return owner == kSelf ? geteuid() : owner; }

bool NeedsRoot(const LinkCase& c) {
  return (c.linkOwner != kSelf || (c.targetOwner != kSelf && c.targetOwner != kNobody)) &&
         geteuid() != 0;
}

// Plants "target.ini" (with `text`, unless it names nothing) and "link"
// pointing at it, owned as the case says.
void Plant(const TempFolder& folder, const LinkCase& c, const char* link, const char* text) {
  const std::string target = folder.File("target.ini");
  if (c.targetOwner != kNobody) {
    WriteWholeFile(target, text);
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(chown(target.c_str(), Resolve(c.targetOwner), (gid_t)-1), 0);
  }
  ASSERT_EQ(symlink("target.ini", folder.File(link).c_str()), 0);
  ASSERT_EQ(lchown(folder.File(link).c_str(), Resolve(c.linkOwner), (gid_t)-1), 0);
  // The data folder is the other user's, who plants the links in it.
  if (geteuid() == 0) ASSERT_EQ(chown(folder.path().c_str(), kOther, (gid_t)-1), 0);
}

class LinkRule : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRule, StatusFile) {
  const LinkCase& c = GetParam();
  if (NeedsRoot(c)) GTEST_SKIP() << "needs root to give files away";
  TempFolder folder;
  const char before[] = "[Theirs]\nkey=kept\n";
  Plant(folder, c, "kolvane1.ini", before);
  const int written = PlatformWriteProfileString("MailReplication", "MailServer", "m",
                                                 folder.File("kolvane1.ini").c_str());
  std::string text;
  const bool exists = ReadWholeFile(folder.File("target.ini"), &text);
  struct stat link;
  ASSERT_EQ(lstat(folder.File("kolvane1.ini").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced by a file";
  if (c.followed) {
    EXPECT_TRUE(written);
    EXPECT_EQ(text, "[Theirs]\nkey=kept\n[MailReplication]\nMailServer=m\n");
    struct stat info;
    ASSERT_EQ(stat(folder.File("target.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, Resolve(c.targetOwner)) << "the target lost its owner";
  } else {
    EXPECT_FALSE(written);
    if (c.targetOwner == kNobody) {
      EXPECT_FALSE(exists) << "a file was made where the link points";
    } else {
      EXPECT_EQ(text, before);
    }
  }
}

TEST_P(LinkRule, Log) {
  const LinkCase& c = GetParam();
  if (NeedsRoot(c)) GTEST_SKIP() << "needs root to give files away";
  TempFolder folder;
  const char before[] = "root's own text\n";
  Plant(folder, c, "kolvane1.log", before);
  const int opened =
      PlatformAppendLogLine(folder.File("kolvane1.log").c_str(), "20260101 000000", "Line.");
  std::string text;
  const bool exists = ReadWholeFile(folder.File("target.ini"), &text);
  EXPECT_EQ(opened != 0, c.logFollowed);
  if (c.logFollowed) {
    EXPECT_EQ(text,
              std::string(c.targetOwner == kNobody ? "" : before) + "20260101 000000  Line.\n");
  } else if (c.targetOwner == kNobody) {
    EXPECT_FALSE(exists) << "a file was made where the link points";
  } else {
    EXPECT_EQ(text, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkRule, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return CaseName(info.param.name);
                         });

// What the stale-file sweep before a process's first write removes: only a
// regular file of our own name pattern and our own user whose writer has
// gone; a link of such a name is removed as a link at most, never its
// target, and another user's leftover stays.
TEST(StaleSweep, RemovesOnlyOurOwnRegularLeftovers) {
  TempFolder folder;
  // Above any process id the system hands out: a writer that has gone.
  const char kGone[] = ".kolvane1-2147480000-00000000000000a1.tmp";
  const char kLink[] = ".kolvane1-2147480000-00000000000000a2.tmp";
  const char kOthers[] = ".kolvane1-2147480000-00000000000000a3.tmp";
  const char kNotOurs[] = ".kolvane2-2147480000-00000000000000a4.tmp";
  WriteWholeFile(folder.File(kGone), "x");
  WriteWholeFile(folder.File("victim.txt"), "keep me");
  ASSERT_EQ(symlink("victim.txt", folder.File(kLink).c_str()), 0);
  WriteWholeFile(folder.File(kNotOurs), "x");
  const bool root = geteuid() == 0;
  if (root) {
    WriteWholeFile(folder.File(kOthers), "x");
    ASSERT_EQ(chown(folder.File(kOthers).c_str(), kOther, (gid_t)-1), 0);
  }
  PlatformFaultForgetOnceOnly();
  ASSERT_TRUE(PlatformWriteProfileString("S", "k", "v", folder.File("status.ini").c_str()));
  EXPECT_FALSE(FileExists(folder.File(kGone)));
  std::string victim;
  ASSERT_TRUE(ReadWholeFile(folder.File("victim.txt"), &victim));
  EXPECT_EQ(victim, "keep me");
  struct stat info;
  EXPECT_EQ(lstat(folder.File(kLink).c_str(), &info), 0) << "a link is not ours to remove";
  EXPECT_TRUE(FileExists(folder.File(kNotOurs)));
  if (root) EXPECT_TRUE(FileExists(folder.File(kOthers))) << "another user's leftover removed";
}

}  // namespace
