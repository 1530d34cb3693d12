// The POSIX profile writer and section reader.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/common/fault_hook.h"
#include "platform/common/journal.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/common/profile_text.h"
#include "test_support.h"

namespace {

using support::MappedBytes;

// The tests compare this marker by address, not by text, so a table row has to use the constant
// itself; another literal with the same characters need not match.
const char* const kMissing = "\x01missing";  // marks "no file" in the tables
// A null value asks the writer to delete the key. An empty text is a different request: it keeps
// the key and leaves nothing after the '='.
const char* const kRemove = nullptr;

// One write and the whole file expected from it. The complete text is compared, so a row also pins
// down the order of lines, the line ends and the blanks the writer must leave alone.
struct WriteCase {
  const char* name;
  const char* before;  // kMissing: no file
  const char* section;
  const char* key;
  const char* value;  // kRemove: remove the key
  const char* after;  // kMissing: still no file
};

// Each row is one rule of the writer. A new key goes right after the section's last key: with
// "[S]\na=1\n\n; about T\n[T]\n" the line k=v lands before the blank line and the comment, not
// just above [T]. Added lines take the file's own line end (LF, CRLF or a lone CR), and a missing
// final line end is supplied only when something has to follow it. Replacing a value rewrites the
// line as key=value with the file's spelling of the key, so "  k = old  " becomes "k=new".
const WriteCase kWriteCases[] = {
    {"new file", kMissing, "MailReplication", "MailServer", "srv/Acme",
     "[MailReplication]\nMailServer=srv/Acme\n"},
    {"empty file", "", "S", "k", "v", "[S]\nk=v\n"},
    {"replace in place", "[S]\na=1\nk=old\nb=2\n", "S", "k", "new", "[S]\na=1\nk=new\nb=2\n"},
    {"replace with a longer value", "[S]\nk=1\nz=9\n", "S", "k", "a much longer value",
     "[S]\nk=a much longer value\nz=9\n"},
    {"empty value keeps the key", "[S]\nk=old\n", "S", "k", "", "[S]\nk=\n"},
    {"empty value for a new key", "[S]\na=1\n", "S", "k", "", "[S]\na=1\nk=\n"},
    {"removal", "[S]\na=1\nk=old\nb=2\n", "S", "k", kRemove, "[S]\na=1\nb=2\n"},
    {"removal of the only key keeps the header", "[S]\nk=1\n[T]\n", "S", "k", kRemove,
     "[S]\n[T]\n"},
    {"removal of an absent key", "[S]\na=1\n", "S", "k", kRemove, "[S]\na=1\n"},
    {"removal from a missing file creates nothing", kMissing, "S", "k", kRemove, kMissing},
    {"removal in an absent section", "[T]\nk=1\n", "S", "k", kRemove, "[T]\nk=1\n"},
    {"new key after the last key, before blanks and comments", "[S]\na=1\n\n; about T\n[T]\nx=1\n",
     "S", "k", "v", "[S]\na=1\nk=v\n\n; about T\n[T]\nx=1\n"},
    {"new key in an empty section", "[S]\n\n[T]\nx=1\n", "S", "k", "v", "[S]\nk=v\n\n[T]\nx=1\n"},
    {"key in a middle section", "[A]\nk=a\n[S]\nk=s\n[C]\nk=c\n", "S", "k", "new",
     "[A]\nk=a\n[S]\nk=new\n[C]\nk=c\n"},
    {"new key in a middle section", "[A]\na=1\n[S]\ns=1\n[C]\nc=1\n", "S", "k", "v",
     "[A]\na=1\n[S]\ns=1\nk=v\n[C]\nc=1\n"},
    {"new section at the end", "[A]\na=1\n", "S", "k", "v", "[A]\na=1\n[S]\nk=v\n"},
    {"no line end: new key", "[S]\na=1", "S", "k", "v", "[S]\na=1\nk=v\n"},
    {"no line end: replace keeps the lack", "[S]\nk=1", "S", "k", "2", "[S]\nk=2"},
    {"no line end: new section", "[A]\na=1", "S", "k", "v", "[A]\na=1\n[S]\nk=v\n"},
    {"no line end: removal of the last line", "[S]\na=1\nk=1", "S", "k", kRemove, "[S]\na=1\n"},
    {"no line end after the header", "[S]", "S", "k", "v", "[S]\nk=v\n"},
    {"names ignore case; the file keeps its spelling", "[mailreplication]\nMAILSERVER=x\n",
     "MailReplication", "MailServer", "y", "[mailreplication]\nMAILSERVER=y\n"},
    {"blanks around names", "[ S ]\n  k = old  \n", " S", "k ", "new", "[ S ]\nk=new\n"},
    {"CRLF: new key", "[S]\r\na=1\r\n", "S", "k", "v", "[S]\r\na=1\r\nk=v\r\n"},
    {"CRLF: replace", "[S]\r\nk=1\r\nb=2\r\n", "S", "k", "2", "[S]\r\nk=2\r\nb=2\r\n"},
    {"CRLF: new section", "[A]\r\na=1\r\n", "S", "k", "v", "[A]\r\na=1\r\n[S]\r\nk=v\r\n"},
    {"CRLF: removal", "[S]\r\nk=1\r\nb=2\r\n", "S", "k", kRemove, "[S]\r\nb=2\r\n"},
    {"CR-only file keeps its line ends", "[S]\ra=1\r", "S", "k", "v", "[S]\ra=1\rk=v\r"},
    {"commented-out key is not the key", "[S]\n;k=1\nk=2\n", "S", "k", "3", "[S]\n;k=1\nk=3\n"},
    {"keys before any section belong to none", "k=1\n[S]\n", "S", "k", "v", "k=1\n[S]\nk=v\n"},
    {"only the first section of a name", "[S]\na=1\n[T]\n[S]\nk=1\n", "S", "k", "2",
     "[S]\na=1\nk=2\n[T]\n[S]\nk=1\n"},
    {"a line without '=' names a key", "[S]\nk\nb=1\n", "S", "k", "v", "[S]\nk=v\nb=1\n"},
    {"header with a comment after it", "[S] ; main\nk=1\n", "S", "k", "2", "[S] ; main\nk=2\n"},
    {"a prefix of the key is another key", "[S]\nkey=1\n", "S", "ke", "v", "[S]\nkey=1\nke=v\n"},
    {"odd bytes in the value", "[S]\nk=1\n", "S", "k", "\xe9t\xe9 \"q\" = ;[x] \t\x7f",
     "[S]\nk=\xe9t\xe9 \"q\" = ;[x] \t\x7f\n"},
    {"UTF-8 mark: the section behind it is found, the mark kept", "\xef\xbb\xbf[S]\r\nk=1\r\n", "S",
     "k", "2", "\xef\xbb\xbf[S]\r\nk=2\r\n"},
    {"UTF-8 mark alone: the new section follows it", "\xef\xbb\xbf", "S", "k", "v",
     "\xef\xbb\xbf[S]\nk=v\n"},
    {"UTF-8 mark before keys outside any section", "\xef\xbb\xbfk=1\n[S]\n", "S", "k", "v",
     "\xef\xbb\xbfk=1\n[S]\nk=v\n"},
    {"odd bytes elsewhere in the file stay", "\xef\xbb\xbf; \xff\x80\n[S]\nk=\x01\n", "S", "k", "2",
     "\xef\xbb\xbf; \xff\x80\n[S]\nk=2\n"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when a
// case fails, instead of dumping the bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> SortedEntries(const std::string& folder) {
  std::vector<std::string> names = FolderEntries(folder);
  std::sort(names.begin(), names.end());
  return names;
}

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, GivesTheExpectedFile) {
  const WriteCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("status.ini");
  if (c.before != kMissing) WriteWholeFile(path, c.before);
  ASSERT_NE(PlatformWriteProfileString(c.section, c.key, c.value, path.c_str()), 0);
  std::string after;
  if (c.after == kMissing) {
    EXPECT_FALSE(FileExists(path));
  } else {
    ASSERT_TRUE(ReadWholeFile(path, &after));
    EXPECT_EQ(Visible(after), Visible(c.after));
  }
  // The file and, once a write has been made, the writers' lock file.
  std::vector<std::string> expected;
  if (c.after != kMissing) expected = {"status.ini", "status.ini.lock"};
  EXPECT_EQ(SortedEntries(folder.path()), expected) << "a temporary file was left behind";
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and wants each name
// once, while the rows are named in free text. Hence the way through CaseName; names of new rows
// must stay distinct after it.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           return CaseName(info.param.name);
                         });

// Replays a chain of writes on one file and then checks both views of the result: the text on disk
// and the buffer the section reader builds from it.
TEST(ProfileWriteSequence, StatusFileRoundTrip) {
  // The order of a survey whose recency code ends as "0" after one with "1".
  TempFolder folder;
  const std::string path = folder.File("kolvane1.ini");
  const char* s = "MailReplication";
  const char* p = path.c_str();
  ASSERT_TRUE(PlatformWriteProfileString(s, "MailServer", "Srv1/Acme", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "LastReplication", "202401020304", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "LocalMailFile", "mail\\jdoe.oxf", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "UsingLocalReplica", "1", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "TemplateName", "Mail", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "TemplateVersion", "9.0", p));
  // This key already has a line, so its value changes where it stands. That is why
  // UsingLocalReplica comes before TemplateVersion in the expected text, although it was written
  // again later.
  ASSERT_TRUE(PlatformWriteProfileString(s, "UsingLocalReplica", "0", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "TemplateName", nullptr, p));
  // TemplateVersion keeps its line as well; the removal of TemplateName just before only closes
  // the gap above it.
  ASSERT_TRUE(PlatformWriteProfileString(s, "TemplateVersion", "no local replica", p));
  ASSERT_TRUE(PlatformWriteProfileString(s, "LastReplication", nullptr, p));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(path, &content));
  EXPECT_EQ(content, "[MailReplication]\nMailServer=Srv1/Acme\nLocalMailFile=mail\\jdoe.oxf\n"
                     "UsingLocalReplica=0\nTemplateVersion=no local replica\n");
  char buffer[256];
  uint32_t length = PlatformReadProfileSection(s, buffer, sizeof buffer, p);
  // Each entry carries its own NUL, and the literal's implicit one serves as the final NUL that
  // closes the list. So sizeof expected is the full length to compare, with nothing to add.
  const char expected[] = "MailServer=Srv1/Acme\0LocalMailFile=mail\\jdoe.oxf\0"
                          "UsingLocalReplica=0\0TemplateVersion=no local replica\0";
  // The returned length counts the NUL after each entry but not the closing one, hence the + 1 to
  // bring that into the comparison.
  EXPECT_EQ(Visible(std::string(buffer, length + 1)),
            Visible(std::string(expected, sizeof expected)));
}

struct RefusedCase {
  const char* section;
  const char* key;
  const char* value;
};

TEST(ProfileWriteRefusal, TextsThatWouldChangeTheFileFormat) {
  // The rows fall into three groups: line breaks in a section, key or value, which would start new
  // lines in the file; keys that would read back as something else ("a=b" as key a, ";k" as a
  // comment, " [k]" as a header once the blanks are skipped); and names that are empty, blank or
  // null. A null key is refused even with a null value, where the Windows function would delete
  // the whole section.
  const RefusedCase cases[] = {
      {"S", "k", "a\nb"},  {"S", "k", "a\r\n[T]\r\nx=1"},
      {"S", "k", "a\rb"},  {"S\n[T]", "k", "v"},
      {"S", "k\nx", "v"},  {"S", "a=b", "v"},
      {"S", ";k", "v"},    {"S", " [k]", "v"},
      {"S", "", "v"},      {"S", " \t", "v"},
      {"", "k", "v"},      {nullptr, "k", "v"},
      {"S", nullptr, "v"}, {"S", nullptr, nullptr},
  };
  TempFolder folder;
  const std::string path = folder.File("status.ini");
  const std::string before = "[S]\nk=1\n";
  // Written once for all rows: each refusal has to leave the text as it was, so the next row
  // starts from the same file.
  WriteWholeFile(path, before);
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(PlatformWriteProfileString(c.section, c.key, c.value, path.c_str()), 0)
        << Visible(c.section ? c.section : "(null)") << " " << Visible(c.key ? c.key : "(null)")
        << " " << Visible(c.value ? c.value : "(null)");
    // Read back after each row rather than once at the end, so that a change is reported against
    // the row that caused it.
    std::string after;
    ASSERT_TRUE(ReadWholeFile(path, &after));
    EXPECT_EQ(after, before);
  }
}

TEST(ProfileWriteRefusal, Utf16FileIsLeftAsItIs) {
  TempFolder folder;
  const std::string path = folder.File("status.ini");
  // The length is given because the text is full of NUL bytes: two bytes of mark and five
  // characters of two bytes each make 12. Without it the string would end after "[".
  const std::string before("\xff\xfe[\0S\0]\0\r\0\n\0", 12);
  WriteWholeFile(path, before);
  EXPECT_EQ(PlatformWriteProfileString("S", "k", "v", path.c_str()), 0);
  std::string after;
  ASSERT_TRUE(ReadWholeFile(path, &after));
  EXPECT_EQ(Visible(after), Visible(before));
}

// The writer creates a missing file but not a missing folder; the parent must still be empty
// afterwards.
TEST(ProfileWriteFailure, MissingFolderFailsAndCreatesNothing) {
  TempFolder folder;
  const std::string path = folder.File("absent/status.ini");
  EXPECT_EQ(PlatformWriteProfileString("S", "k", "v", path.c_str()), 0);
  EXPECT_TRUE(FolderEntries(folder.path()).empty());
}

TEST(ProfileWriteFailure, FailedWriteLeavesTheFileUntouchedAndNoTemporary) {
  // A file-size limit makes the write of the new text fail, for root too.
  TempFolder folder;
  const std::string path = folder.File("status.ini");
  std::string before = "[S]\nk=1\n";
  before += "[Other]\n" + std::string(5000, 'x') + "=1\n";
  WriteWholeFile(path, before);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(PlatformWriteProfileString("S", "k", "2", path.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write reported success";
  std::string after;
  ASSERT_TRUE(ReadWholeFile(path, &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(SortedEntries(folder.path()),
            std::vector<std::string>({"status.ini", "status.ini.lock"}));
}

// Whether a file has an access list of its own decides its route: one that
// has one is written in place, which keeps it (tests/hostile sets up the
// list itself). A file system without lists answers that it has none, and
// the file is replaced as any other; where the question fails, the file is
// taken to have one.
TEST(ProfileWriteFile, AccessListQuestionChoosesTheRoute) {
  struct Case {
    const char* name;
    uint32_t error;  // what the question fails with
    bool inPlace;
  };
  const Case kCases[] = {{"no list", ENODATA, false},
                         {"no lists on the file system", ENOTSUP, false},
                         {"the question fails", EIO, true}};
  for (const Case& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("status.ini");
    WriteWholeFile(path, "[S]\nk=1\n");
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    PlatformFaultArm(0, 0);
    PlatformFaultRefuse("fgetxattr", c.error);
    EXPECT_NE(PlatformWriteProfileString("S", "k", "2", path.c_str()), 0) << c.name;
    const uint32_t asked = PlatformFaultCallsOf("fgetxattr");
    PlatformFaultDisarm();
    EXPECT_EQ(asked, 1u) << c.name;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace) << c.name;
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, &text));
    EXPECT_EQ(text, "[S]\nk=2\n") << c.name;
  }
}

TEST(ProfileWriteFile, KeepsPermissionsAndWritesThroughLinks) {
  TempFolder folder;
  const std::string real = folder.File("real.ini");
  const std::string link = folder.File("link.ini");
  WriteWholeFile(real, "[S]\nk=1\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The target is relative, so it is resolved from the folder that holds the link, not from the
  // test's working directory.
  ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
  ASSERT_TRUE(PlatformWriteProfileString("S", "k", "2", link.c_str()));
  struct stat info;
  // lstat looks at the link itself. A writer that put its new file under the link's name would
  // leave a regular file here and real.ini unchanged.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with setuid,
  // setgid and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  std::string after;
  ASSERT_TRUE(ReadWholeFile(real, &after));
  EXPECT_EQ(after, "[S]\nk=2\n");
}

// A replaced file keeps its permission bits whether or not the umask would
// take some of them from a new file, special bits included, and whatever
// the umask was when the process wrote before.
TEST(ProfileWriteFile, KeepsEveryPermissionBitAcrossTheUmask) {
  // umask can only be read by setting it, so this call fetches the old mask for the restore at the
  // end; the value 022 is replaced at once in the loop.
  const mode_t saved = umask(022);
  // Three masks times eight modes. A file created with 0666 under umask 077 would come out as
  // 0600, so the writer cannot rely on the creation mode alone. 02644 and 01644 add the setgid and
  // the sticky bit.
  for (mode_t mask : {022, 077, 0})
    for (mode_t mode : {0600, 0640, 0644, 0664, 0666, 0604, 02644, 01644}) {
      umask(mask);
      TempFolder folder;
      const std::string path = folder.File("status.ini");
      WriteWholeFile(path, "[S]\nk=1\n");
      // chmod ignores the umask, so the file starts with exactly the mode of this round.
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      ASSERT_TRUE(PlatformWriteProfileString("S", "k", "2", path.c_str())) << std::oct << mode;
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode << " under umask " << mask;
    }
  umask(saved);
}

TEST(ProfileWriteFile, ReplacesTheFileWholeAndSkipsUnchangedWrites) {
  TempFolder folder;
  const std::string path = folder.File("status.ini");
  ASSERT_TRUE(PlatformWriteProfileString("S", "k", "1", path.c_str()));
  struct stat first, second, third;
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  // A reader holding the old file keeps seeing it whole.
  int reader = open(path.c_str(), O_RDONLY);
  // This descriptor also keeps the first file's inode in use after its name has gone to the new
  // file. The file system therefore cannot hand the same number out again, and the comparison of
  // inode numbers below is reliable.
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(PlatformWriteProfileString("S", "k", "2", path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  char old[32] = {};
  // "[S]\nk=1\n" is 8 bytes. Reading at most sizeof old - 1 leaves the last zero of the array in
  // place as the terminator for the string comparison.
  ASSERT_EQ(read(reader, old, sizeof old - 1), 8);
  EXPECT_STREQ(old, "[S]\nk=1\n");
  close(reader);
  // "K" finds the line of k, since names ignore case, and the value is the same. With nothing to
  // change the call succeeds and the inode stays.
  ASSERT_TRUE(PlatformWriteProfileString("S", "K", "2", path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &third), 0);
  EXPECT_EQ(second.st_ino, third.st_ino) << "an unchanged value rewrote the file";
}

TEST(ProfileWriteFile, BackslashesSeparateFolders) {
  TempFolder folder;
  std::string windowsStyle = folder.path() + "\\status.ini";
  ASSERT_TRUE(PlatformWriteProfileString("S", "k", "v", windowsStyle.c_str()));
  EXPECT_TRUE(FileExists(folder.File("status.ini")));
}

// ---- Reader ------------------------------------------------------------------

struct ReadCase {
  const char* name;
  // A std::string rather than a C string, because some contents hold NUL bytes.
  std::string content;
  const char* section;
  uint32_t capacity;
  std::string expected;  // the buffer up to and including the final NUL
  // Counts the entries with a NUL after each, but not the closing NUL: "a=1" and "b=2" give 8 for
  // 9 bytes in the buffer.
  uint32_t result;
};

// Keeps NUL bytes inside a literal, which the std::string constructor without a length would take
// for the end. The length must be counted by hand and leaves out the literal's own terminator.
std::string Z(const char* text, size_t length) { return std::string(text, length); }

// Even an empty answer is two NULs, or one if the capacity is 1. A list that does not fit is cut
// to capacity - 2 bytes and closed with two NULs: at capacity 10, "abc=1\0de" gives 8. The list of
// abc=1 and def=2 takes 13 bytes with its closing NUL; at capacity 13 all of them are in the
// buffer and yet the result is 11, while capacity 14 gives 12.
const ReadCase kReadCases[] = {
    {"entries with blanks trimmed", "[S]\na=1\n  b = 2 \t\n", "S", 64, Z("a=1\0b=2\0\0", 9), 8},
    {"comments and blank lines left out", "[S]\n; c=1\n\n \t\na=1\n", "S", 64, Z("a=1\0\0", 5), 4},
    {"a line without '='", "[S]\nflag\n", "S", 64, Z("flag\0\0", 6), 5},
    {"an entry with no name", "[S]\n=v\n", "S", 64, Z("=v\0\0", 4), 3},
    {"empty value", "[S]\nk=\n", "S", 64, Z("k=\0\0", 4), 3},
    {"missing section", "[T]\na=1\n", "S", 64, Z("\0\0", 2), 0},
    {"empty section", "[S]\n[T]\na=1\n", "S", 64, Z("\0\0", 2), 0},
    {"names ignore case and blanks", "[ mailReplication ]\nA=1\n", " MailReplication ", 64,
     Z("A=1\0\0", 5), 4},
    {"stops at the next section", "[S]\na=1\n[T]\nb=2\n", "S", 64, Z("a=1\0\0", 5), 4},
    {"a middle section", "[A]\nx=1\n[S]\na=1\n[C]\nc=1\n", "S", 64, Z("a=1\0\0", 5), 4},
    {"CRLF", "[S]\r\na=1\r\nb=2\r\n", "S", 64, Z("a=1\0b=2\0\0", 9), 8},
    {"no final line end", "[S]\na=1", "S", 64, Z("a=1\0\0", 5), 4},
    {"a NUL byte ends what is read of a line", Z("[S]\na=1\0junk\nb=2\n", 17), "S", 64,
     Z("a=1\0b=2\0\0", 9), 8},
    {"a lone CR ends a line", "[S]\ra=1\rb=2\r\r\nc=3", "S", 64, Z("a=1\0b=2\0c=3\0\0", 13), 12},
    {"only the first section of a name", "[S]\na=1\n[S]\nb=2\n", "S", 64, Z("a=1\0\0", 5), 4},
    {"cut: last entry cut, two NULs", "[S]\nabc=1\ndef=2\n", "S", 10, Z("abc=1\0de\0\0", 10), 8},
    {"cut at an entry's end", "[S]\nabc=1\ndef=2\n", "S", 8, Z("abc=1\0\0\0", 8), 6},
    {"exact fit counts as cut", "[S]\nabc=1\ndef=2\n", "S", 13, Z("abc=1\0def=2\0\0", 13), 11},
    {"one byte to spare fits", "[S]\nabc=1\ndef=2\n", "S", 14, Z("abc=1\0def=2\0\0", 13), 12},
    {"capacity 2", "[S]\nabc=1\n", "S", 2, Z("\0\0", 2), 0},
    {"capacity 1", "[S]\nabc=1\n", "S", 1, Z("\0", 1), 0},
    {"a UTF-8 mark is skipped", "\xef\xbb\xbf[S]\na=1\n", "S", 64, Z("a=1\0\0", 5), 4},
    {"a UTF-8 mark later in the file is text", "[T]\n\xef\xbb\xbf[S]\na=1\n", "S", 64, Z("\0\0", 2),
     0},
    {"UTF-16 reads as empty", Z("\xff\xfe[\0S\0]\0\n\0a\0=\0\x31\0", 16), "S", 64, Z("\0\0", 2), 0},
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, GivesTheExpectedBuffer) {
  const ReadCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("in.ini");
  WriteWholeFile(path, c.content);
  // Guard bytes on both sides of the capacity catch a write out of bounds.
  std::vector<char> block(c.capacity + 32, '\xAA');
  // The block is 16 guard bytes, the capacity, and 16 more guard bytes. With capacity 2 the guards
  // are at 0 to 15 and 18 to 33.
  char* buffer = block.data() + 16;
  uint32_t result = PlatformReadProfileSection(c.section, buffer, c.capacity, path.c_str());
  EXPECT_EQ(result, c.result);
  // Only the expected bytes are compared; what the reader leaves in the rest of the capacity is
  // open.
  EXPECT_EQ(Visible(std::string(buffer, c.expected.size())), Visible(c.expected));
  for (size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(block[i], '\xAA') << "write before the buffer";
    ASSERT_EQ(block[16 + c.capacity + i], '\xAA') << "write past the capacity";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return CaseName(info.param.name);
                         });

// An in-place write pads a shorter text up to the old length, and a writer
// killed before its final cut leaves the padding: readers pass over it, on
// both of the section reader's roads (whole, and a large file in pieces).
// The next write removes padding of ours (vertical tabs) and nothing else:
// line ends there (an earlier release's padding, or blank lines a user
// left) are the file's own and stay.
TEST(ProfilePadding, LeftoverReadsAsNothingAndOnlyOursIsCut) {
  TempFolder folder;
  const std::string path = folder.File("padded.ini");
  const struct {
    char pad;
    bool cut;
  } kPads[] = {{PROFILE_PAD_CHAR, true}, {'\n', false}};
  for (const auto& pad : kPads) {
    for (size_t filler : {0u, 9000u}) {
      std::string text;
      for (size_t i = 0; i < filler; ++i) text += "F" + std::to_string(i) + "=x\n";
      text += "[MailReplication]\nMailServer=m\nOther=x\n";
      const std::string padding(70000, pad.pad);
      char plain[256];
      char padded[256];
      WriteWholeFile(path, text);
      const uint32_t plainLength =
          PlatformReadProfileSection("MailReplication", plain, sizeof plain, path.c_str());
      WriteWholeFile(path, text + padding);
      const uint32_t paddedLength =
          PlatformReadProfileSection("MailReplication", padded, sizeof padded, path.c_str());
      ASSERT_EQ(plainLength, 21u) << filler;
      ASSERT_EQ(paddedLength, plainLength) << filler;
      EXPECT_EQ(memcmp(plain, padded, plainLength + 1), 0) << filler;
      ASSERT_TRUE(PlatformWriteProfileString("MailReplication", "New", "1", path.c_str()));
      std::string after;
      ASSERT_TRUE(ReadWholeFile(path, &after));
      const std::string expected = text + "New=1\n" + (pad.cut ? "" : padding);
      EXPECT_EQ(after, expected) << filler << Visible(after.substr(0, 200));
    }
  }
}

TEST(ProfileReadLarge, SectionLargerThanTheBufferIsCutAtCapacityMinusTwo) {
  // Also larger than the reader's stack buffer, so the mapped path runs.
  std::string content = "[Ostra]\n";
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string entry = "NewMailSeqNum" + std::to_string(i) + "=" + std::to_string(i * 7);
    content += entry + "\n";
    expected += entry + '\0';
  }
  // Makes sure that the list really exceeds the capacity passed below; otherwise the test would no
  // longer exercise the cut.
  ASSERT_GT(expected.size(), 32767u);
  TempFolder folder;
  const std::string path = folder.File("ostra.ini");
  WriteWholeFile(path, content);
  // One byte more than the capacity passed to the reader. The last one, at 32767, must keep its
  // fill.
  std::vector<char> buffer(32768, '\xAA');
  uint32_t result = PlatformReadProfileSection("Ostra", buffer.data(), 32767, path.c_str());
  ASSERT_EQ(result, 32765u);
  EXPECT_EQ(std::string(buffer.data(), 32765), expected.substr(0, 32765));
  EXPECT_EQ(buffer[32765], '\0');
  EXPECT_EQ(buffer[32766], '\0');
  EXPECT_EQ(buffer[32767], '\xAA');
}

// Files around and far above the memory the layer keeps between calls (1 MiB):
// each is read and written whole and right, and no call keeps more than that
// mapped once it has returned.
TEST(ProfileLargeFiles, ReadAndWriteRightAndKeepAtMostOneMebibyte) {
  const size_t kKeepLimit = (size_t)1 << 20;
  const size_t sizes[] = {32 << 10, kKeepLimit + 1, 10000000};
  TempFolder folder;
  for (size_t size : sizes) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    const std::string tail = "[S]\nk=old\nz=1\n";
    std::string content;
    // Adds small sections while more than 40 bytes are free. One of them takes at most 32 bytes at
    // these sizes (26 and up to six digits), so the subtraction for the last filler line below
    // cannot go under zero.
    for (int i = 0; content.size() + 40 < size - tail.size(); ++i) {
      content += "[F" + std::to_string(i) + "]\nkey=some filler value\n";
    }
    // A comment line fills the gap to the byte, and the section to be edited comes last, so both
    // calls have to get through the whole file to reach it.
    content += std::string(size - tail.size() - content.size() - 1, ';') + "\n" + tail;
    ASSERT_EQ(content.size(), size);
    const std::string path = folder.File("big.ini");
    WriteWholeFile(path, content);

    char buffer[64];
    // The difference around the call shows what it left mapped, not what it used while it ran.
    double before = MappedBytes();
    ASSERT_EQ(PlatformReadProfileSection("S", buffer, sizeof buffer, path.c_str()), 10u);
    double after = MappedBytes();
    EXPECT_EQ(Visible(std::string(buffer, 11)), Visible(std::string("k=old\0z=1\0\0", 11)));
    if (before >= 0) EXPECT_LE(after - before, (double)kKeepLimit) << "kept after a read";

    before = MappedBytes();
    // "new" is as long as "old", so the file must keep its exact size, and the tail can be looked
    // for at the same offset.
    ASSERT_TRUE(PlatformWriteProfileString("S", "k", "new", path.c_str()));
    after = MappedBytes();
    if (before >= 0) EXPECT_LE(after - before, (double)kKeepLimit) << "kept after a write";
    std::string written;
    ASSERT_TRUE(ReadWholeFile(path, &written));
    ASSERT_EQ(written.size(), size);
    EXPECT_TRUE(written.compare(0, size - tail.size(), content, 0, size - tail.size()) == 0)
        << "the text before the key changed";
    EXPECT_EQ(written.substr(size - tail.size()), "[S]\nk=new\nz=1\n");
  }
}

// Files larger than a piece are read in pieces. Wherever a
// piece ends (inside the section, between the CR and the LF of one line end,
// after a byte-order mark) and whatever the file holds past it, the reader
// gives exactly what the whole-text reader gives; a line longer than a
// piece is read whole instead.
TEST(ProfileLargeFiles, FilesReadInPiecesGiveWhatTheWholeTextGives) {
  // Taken from the layer itself, so that the cases below stay on the piece boundaries if the size
  // changes.
  const size_t kBlock = PosixPieceBytes();
  // Filler of comment lines up to exactly `size` bytes.
  auto filler = [](size_t size) {
    // Whole lines of 64 bytes, then one shorter or equal line for the rest. For 100 bytes that is
    // one full line, then 35 semicolons and a line end.
    std::string text;
    while (text.size() + 64 < size) text += ";" + std::string(62, 'f') + "\n";
    text += std::string(size - text.size() - 1, ';') + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    uint32_t capacity;
  };
  const std::string entries = "[S]\r\na=1\r\nb=2\r\n";
  // The offsets aim at the end of the first piece. With filler(kBlock - 8), "[S]\nk=v" takes 7
  // bytes, so the CR is the last byte of the first piece and the LF the first of the second. With
  // kBlock - 20, 16 of the 40 x stand before the boundary, and the cut at 22 bytes (capacity 24)
  // falls behind it.
  std::vector<Case> cases = {
      {"section at the start of a large file", "[S]\nfirst=1\n[T]\n" + filler(3 * kBlock), 256},
      {"section across the first piece's end",
       filler(kBlock - 9) + "[S]\nbefore=1\nafter=2\n" + filler(kBlock), 256},
      {"CR LF split between two pieces",
       filler(kBlock - 8) + "[S]\nk=v\r\nl=w\r\n" + filler(kBlock / 2), 256},
      {"a second section of the name after the first piece",
       "[S]\nfirst=1\n" + filler(2 * kBlock) + "[S]\nsecond=2\n", 256},
      {"byte-order mark before a large file", "\xef\xbb\xbf" + entries + filler(2 * kBlock), 256},
      {"UTF-16 mark", "\xff\xfe" + entries + filler(2 * kBlock), 256},
      {"output cut at the capacity across pieces",
       filler(kBlock - 20) + "[S]\n" + std::string(40, 'x') + "=1\ny=2\n" + filler(kBlock), 24},
      {"a line longer than the block", std::string(kBlock + 100, ';') + "\n" + entries, 256},
      {"no line end at all", std::string(kBlock + 100, 'z'), 256},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.text.size(), kBlock);
    const std::string path = folder.File("pieces.ini");
    WriteWholeFile(path, c.text);
    std::vector<char> want(c.capacity, '\x5a');
    std::vector<char> got(c.capacity, '\x5a');
    // The reference is the shared text routine run over the whole content in memory, so no
    // expected buffer has to be written by hand.
    uint32_t expected =
        ProfileReadSectionText(c.text.data(), c.text.size(), "S", want.data(), c.capacity);
    EXPECT_EQ(PlatformReadProfileSection("S", got.data(), c.capacity, path.c_str()), expected);
    // A cut list returns capacity - 2, so expected + 2 stays within the buffers. For a shorter
    // list it takes in the closing NUL and one byte behind it, which was filled alike in both.
    EXPECT_EQ(Visible(std::string(got.data(), expected + 2)),
              Visible(std::string(want.data(), expected + 2)));
  }
}

// Threads that read at once share the kept block only one at a time: the
// others read into memory of their own, small or large, and every reader
// gets its own file's text.
TEST(ProfileLargeFiles, ConcurrentReadsOfEverySizeGetTheirOwnText) {
  const size_t sizes[] = {20 << 10, 200 << 10, ((size_t)1 << 20) + 1};
  TempFolder folder;
  std::vector<std::string> paths;
  for (size_t f = 0; f < 3; ++f) {
    // Leaves 16 bytes for the section: "[S]\nfile=0\n" takes 11, and the resize below adds 5 line
    // ends to reach the exact size.
    std::string content(sizes[f] - 16, ';');
    content[content.size() - 1] = '\n';
    content += "[S]\nfile=" + std::to_string(f) + "\n";
    content.resize(sizes[f], '\n');
    paths.push_back(folder.File("f" + std::to_string(f) + ".ini"));
    WriteWholeFile(paths.back(), content);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Shifts the file by thread and round, so the threads start on files 0, 1, 2 and 0 and mix
        // the sizes from then on.
        size_t f = (size_t)(t + round) % 3;
        char buffer[32];
        uint32_t got = PlatformReadProfileSection("S", buffer, sizeof buffer, paths[f].c_str());
        // "file=0" and its NUL make 7. The digit names the file, so text from another thread's
        // read would show up as a wrong number.
        if (got != 7 || std::string(buffer) != "file=" + std::to_string(f)) ++wrong;
      }
    });
  }
  // The threads use paths and wrong by reference, so they must have ended before the count is read
  // and these objects go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProfileReadFile, UnreadableSourcesReadAsEmpty) {
  TempFolder folder;
  const std::string fifo = folder.File("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A missing file, a folder, a FIFO and an empty path. Nobody writes to the FIFO, so a reader
  // that opened it in the ordinary blocking way would hang here instead of failing.
  const std::string paths[] = {folder.File("absent.ini"), folder.path(), fifo, ""};
  for (const std::string& path : paths) {
    char buffer[8];
    // The fill proves that both NULs checked below come from the call and were not there before.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(PlatformReadProfileSection("S", buffer, sizeof buffer, path.c_str()), 0u) << path;
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '\0');
  }
}

TEST(ProfileReadFile, BackslashesSeparateFolders) {
  TempFolder folder;
  WriteWholeFile(folder.File("ostra.ini"), "[Ostra]\na=1\n");
  std::string windowsStyle = folder.path() + "\\ostra.ini";
  char buffer[16];
  EXPECT_EQ(PlatformReadProfileSection("Ostra", buffer, sizeof buffer, windowsStyle.c_str()), 4u);
}

}  // namespace
