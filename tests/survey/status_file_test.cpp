// The status-file writer: values from outside reach kolvane1.ini with their
// line breaks blanked, so they can never add a line, key or section.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diag/line_breaks.h"
#include "state/extension_state.h"
#include "statusfile/status_file.h"
#include "support/support.h"

namespace {

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::MakeTempFolder("kolvane1-statusfile", "/tmp");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/kolvane1.ini";
    ResetExtensionState();
    snprintf(g_state.statusFilePath, sizeof g_state.statusFilePath, "%s", path_.c_str());
  }
  void TearDown() override {
    ResetExtensionState();
    support::RemoveTree(dir_);
  }
  // The file with line ends as LF, whatever style the writer keeps.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out.push_back(text[i]);
    }
    return out;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(StatusFile, LineBreaksInAValueBecomeBlanks) {
  WriteStatusKey("MailServer", "Mail01/Acme\r\n[Other]\r\nEvil=1\nx\ry");
  WriteStatusKey("LocalMailFile", "mail\\jdoe.oxf");
  EXPECT_EQ(Text(), "[MailReplication]\n"
                    "MailServer=Mail01/Acme  [Other]  Evil=1 x y\n"
                    "LocalMailFile=mail\\jdoe.oxf\n");
}

TEST_F(StatusFile, EmptyKeepsTheKeyAndNullRemovesIt) {
  WriteStatusKey("TemplateName", "StdMail");
  WriteStatusKey("LocalMailFile", "");
  WriteStatusKey("TemplateName", NULL);
  EXPECT_EQ(Text(), "[MailReplication]\nLocalMailFile=\n");
}

TEST_F(StatusFile, OtherBytesAreWrittenAsTheyStand) {
  const char value[] = " lead;[x]=y\t\"q\" trail ";
  WriteStatusKey("ClusterServers", value);
  EXPECT_EQ(Text(), std::string("[MailReplication]\nClusterServers=") + value + "\n");
}

TEST_F(StatusFile, LongValuesAreWrittenWhole) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += (i ? ";" : "") + std::string(255, char('A' + i % 26));
  WriteStatusKey("ClusterServers", list.c_str());
  EXPECT_EQ(Text(), "[MailReplication]\nClusterServers=" + list + "\n");

  // A long value that still holds a line break cannot be blanked in the
  // writer's buffer: it is not written, and the key keeps its value.
  std::string broken = list;
  broken[3000] = '\n';
  WriteStatusKey("ClusterServers", broken.c_str());
  EXPECT_EQ(Text(), "[MailReplication]\nClusterServers=" + list + "\n");

  // The longest value that still fits the writer's buffer is blanked.
  std::string fits(KV_STATUS_VALUE_CAPACITY - 1, 'b');
  fits[10] = '\r';
  WriteStatusKey("ClusterServers", fits.c_str());
  fits[10] = ' ';
  EXPECT_EQ(Text(), "[MailReplication]\nClusterServers=" + fits + "\n");
}

TEST_F(StatusFile, NothingIsWrittenBeforeThePathIsFixed) {
  g_state.statusFilePath[0] = '\0';
  WriteStatusKey("MailServer", "Mail01/Acme");
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// The survey logs a key the file did not take, so the writer must say so.
TEST_F(StatusFile, ReportsWhetherTheFileTookTheWrite) {
  EXPECT_EQ(WriteStatusKey("MailServer", "Mail01/Acme"), 1);
  EXPECT_EQ(WriteStatusKey("MailServer", "Mail01/Acme\r\nx"), 1);
  EXPECT_EQ(WriteStatusKey("TemplateName", NULL), 1);
  std::string broken(KV_STATUS_VALUE_CAPACITY, 'v');
  broken[5] = '\n';
  EXPECT_EQ(WriteStatusKey("ClusterServers", broken.c_str()), 0);

  // A folder where the file should be: no write can succeed.
  remove(path_.c_str());
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(WriteStatusKey("MailServer", "Mail01/Acme"), 0);
  EXPECT_EQ(WriteStatusKey("LocalMailFile", ""), 0);
  EXPECT_EQ(WriteStatusKey("TemplateName", NULL), 0);
  rmdir(path_.c_str());

  g_state.statusFilePath[0] = '\0';
  EXPECT_EQ(WriteStatusKey("MailServer", "Mail01/Acme"), 0);
}

TEST(LineBreakHelpers, BlankInPlaceAndCopyWithinCapacity) {
  char text[] = "a\r\nb\nc\r";
  BlankLineBreaks(text);
  EXPECT_STREQ(text, "a  b c ");

  char out[6];
  memset(out, 'z', sizeof out);
  CopyWithoutLineBreaks("x\ny\rzzzzzz", out, sizeof out);
  EXPECT_STREQ(out, "x y z");
  CopyWithoutLineBreaks("", out, sizeof out);
  EXPECT_STREQ(out, "");
}

}  // namespace
