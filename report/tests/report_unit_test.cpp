// The report's functions of many cases: the earlier run's reader, sites,
// the spreadsheet's cells, characters in the text, UTF-16, and how an
// interruption ends the run. The program as a whole is tested by
// report_test.py on both builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "since.h"
#include "site.h"
#include "status_record.h"
#include "system.h"

namespace report {
namespace {

// A status file written in place may end in line ends that pad the new
// text to the old one's length (a writer killed before its final cut leaves
// them): they are blank lines, and the file reads as its text alone.
TEST(StatusFile, PaddingOfAnInPlaceWriteReadsAsBlankLines) {
  const std::string text =
      "[MailReplication]\r\nMailServer=Mail01/Acme\r\nLastReplication=202506011200\r\n"
      "LocalMailFile=mail\\jdoe.oxf\r\nUsingLocalReplica=1\r\n";
  StatusRecord plain;
  StatusRecord padded;
  std::vector<char> scratch;
  std::string wide;
  ReadStatusBytes(text.data(), text.size(), &plain, &scratch, &wide);
  const std::string withPadding = text + std::string(300, '\n');
  ReadStatusBytes(withPadding.data(), withPadding.size(), &padded, &scratch, &wide);
  for (int key = 0; key < kKeyCount; ++key) {
    EXPECT_EQ(padded.present[key], plain.present[key]) << kKeyNames[key];
    EXPECT_EQ(padded.value[key], plain.value[key]) << kKeyNames[key];
  }
  EXPECT_TRUE(plain.present[kMailServer]);
  ASSERT_EQ(padded.problems.size(), plain.problems.size());
  for (size_t i = 0; i < plain.problems.size(); ++i) {
    EXPECT_EQ(padded.problems[i].kind, plain.problems[i].kind);
  }
}

TEST(Earlier, ReadsStatesAndMatchesByNameOrPath) {
  Earlier earlier;
  std::string error;
  const std::string text =
      "\xEF\xBB\xBF{\"desktop\":\"a\",\"path\":\"x/a.ini\",\"state\":\"healthy\",\"problems\":[],"
      "\"age_days\":3,\"n\":null,\"t\":true,\"o\":{\"k\":[1,-2.5e3,\"\\\"\"]}}\r\n"
      "\n"
      "{\"desktop\":\"twice\",\"path\":\"p1\",\"state\":\"replica-dead\"}\n"
      "{\"desktop\":\"twice\",\"path\":\"p2\",\"state\":\"survey-stale\"}\n"
      "{\"desktop\":\"\\u00fc\\ud83d\\udcec\\tb\",\"state\":\"file-problem\"}";
  std::istringstream in(text);
  ASSERT_TRUE(earlier.Read("e.jsonl", in, &error)) << error;
  EXPECT_EQ(earlier.counts().desktops, 4u);
  EXPECT_EQ(earlier.counts().states[kReplicaDead], 1u);
  // Once in the earlier run: by name, whatever the path.
  EXPECT_STREQ(earlier.Find("a", "elsewhere/a.ini"), "healthy");
  // Twice: by path as well.
  EXPECT_STREQ(earlier.Find("twice", "p2"), "survey-stale");
  EXPECT_EQ(earlier.Find("twice", "p3"), nullptr);
  EXPECT_STREQ(earlier.Find("\xC3\xBC\xF0\x9F\x93\xAC\tb", ""), "file-problem");
  std::vector<Listed> gone = earlier.Gone();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].desktop, "twice");
  EXPECT_EQ(gone[0].from, kReplicaDead);
  EXPECT_EQ(gone[0].to, -1);
}

TEST(Earlier, NamesTheLineAndColumnOfAFault) {
  const std::string good = "{\"desktop\":\"a\",\"state\":\"healthy\"}\n";
  struct Case {
    std::string text, message;
  } cases[] = {
      {good + "[1]\n", "e line 2 column 1: expected '{', a JSON object"},
      {good + "{\"desktop\":\"b\" \"state\":\"healthy\"}",
       "e line 2 column 16: expected ',' or '}'"},
      {"{\"desktop\":\"a\",\"state\":\"healthy\"} x", "e line 1 column 35: text after the object"},
      {"{\"desktop\":\"a\\q\"}", "e line 1 column 15: an unknown escape in a string"},
      {"{\"desktop\":\"a\\u12\"}",
       "e line 1 column 18: a \\u escape needs four hexadecimal digits"},
      {"{\"desktop\":\"a", "e line 1 column 14: a string without its closing quote"},
      {"{\"desktop\":\"a\",\"x\":[1,}", "e line 1 column 23: expected a JSON value"},
      {"{\"desktop\":\"a\",\"x\":" + std::string(70, '[') + std::string(70, ']') + "}",
       "values nested too deep"},
      {"{\"desktop\":\"a\"}", "e line 1 column 1: no \"desktop\" or no \"state\""},
      {"{\"desktop\":\"a\",\"state\":\"sick\"}", "e line 1 column 1: unknown state \"sick\""},
  };
  for (const Case& c : cases) {
    Earlier earlier;
    std::string error;
    std::istringstream in(c.text);
    EXPECT_FALSE(earlier.Read("e", in, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

TEST(Site, IsTheFirstFoldersOfTheName) {
  struct Case {
    const char* desktop;
    unsigned depth;
    const char* site;
  } cases[] = {
      {"berlin/host01", 1, "berlin"},
      {"berlin/pc05", 2, "berlin"},
      {"eu/berlin/host01", 2, "eu/berlin"},
      {"eu/berlin/host01", 1, "eu"},
      {"host01", 1, kNoSite},
      {"host01", 3, kNoSite},
      {"berlin/host01", 0, ""},
      {"a/b/c/d", 9, "a/b/c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiteOf(c.desktop, c.depth), c.site) << c.desktop << " " << c.depth;
}

TEST(Spreadsheet, KeepsEveryRiskyCellText) {
  const std::string j = "\xE2\x81\xA0";
  struct Case {
    std::string value, field;
  } cases[] = {
      {"StdMail", "StdMail"},
      {"", ""},
      {"9.0.1", j + "9.0.1"},
      {"0012", j + "0012"},
      {"Mail01/Acme", j + "Mail01/Acme"},
      {"=SUM(A1)", j + "=SUM(A1)"},
      {"+x", j + "+x"},
      {"-x", j + "-x"},
      {"@x", j + "@x"},
      {"\tx", j + "\tx"},
      {"TRUE", j + "TRUE"},
      {"false", j + "false"},
      {"a,b", "\"a,b\""},
      {"say \"1\"", "\"" + j + "say \"\"1\"\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpreadsheetField(c.value), c.field) << c.value;
}

TEST(Text, CountsAndCutsByCharacters) {
  EXPECT_EQ(CharCount("m\xC3\xBCller"), 6u);
  EXPECT_EQ(CharCount("\xF0\x9F\x93\xAC"), 1u);
  EXPECT_EQ(CutToChars("m\xC3\xBCller", 6), "m\xC3\xBCller");
  EXPECT_EQ(CutToChars("m\xC3\xBCller", 3), "m\xC3\xBC\xE2\x80\xA6");
  EXPECT_EQ(CutToChars("\xC3\xBC\xC3\xBC\xC3\xBC", 2), "\xC3\xBC\xE2\x80\xA6");
}

TEST(Utf16, ConvertsPairsAndMarksWhatIsBroken) {
  struct Case {
    std::string bytes;
    bool bigEndian;
    std::string text;
    bool clean;
  } cases[] = {
      {std::string("A\0\xFC\0", 4), false, "A\xC3\xBC", true},
      {std::string("\0A\0\xFC", 4), true, "A\xC3\xBC", true},
      {std::string("\x3D\xD8\xEC\xDC", 4), false, "\xF0\x9F\x93\xAC", true},
      {std::string("\x3D\xD8"
                   "A\0",
                   4),
       false,
       "\xEF\xBF\xBD"
       "A",
       false},
      {std::string("\xEC\xDC", 2), false, "\xEF\xBF\xBD", false},
      {std::string("A\0B", 3), false, "A\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Utf16ToUtf8(c.bytes.data(), c.bytes.size(), c.bigEndian, &out), c.clean);
    EXPECT_EQ(out, c.text);
  }
}

// How a child process that held a guard ended, and how many times the
// guard's cleanup ran in it (a byte through a pipe each time).
struct Ending {
  int status = 0;
  std::string cleanups;
};

template <typename Body>
Ending RunGuarded(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int out = fds[1];
    {
      InterruptGuard guard([out] {
        if (write(out, "c", 1) != 1) _exit(99);
      });
      body();
    }
    _exit(0);
  }
  close(fds[1]);
  Ending ending;
  waitpid(child, &ending.status, 0);
  char c;
  while (read(fds[0], &c, 1) == 1) ending.cleanups += c;
  close(fds[0]);
  return ending;
}

// Whichever way the guard ends, its cleanup runs once; a signal while it
// lives ends the process by that signal, also one that comes as the guard
// is ending, when its own thread is being told to leave. Forked, since the
// process dies of it.
TEST(InterruptGuard, CleansUpOnceAndEndsByTheSignal) {
  Ending quiet = RunGuarded([] {});
  EXPECT_TRUE(WIFEXITED(quiet.status) && WEXITSTATUS(quiet.status) == 0) << quiet.status;
  EXPECT_EQ(quiet.cleanups, "c");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Ending waited = RunGuarded([sig] {
      kill(getpid(), sig);
      for (int i = 0; i < 500; ++i) usleep(10000);
    });
    EXPECT_TRUE(WIFSIGNALED(waited.status) && WTERMSIG(waited.status) == sig)
        << sig << ": " << waited.status;
    EXPECT_EQ(waited.cleanups, "c") << sig;
    // The signal and the guard's end as close together as they come: which
    // of them its thread sees first is left to the scheduler.
    for (int round = 0; round < 40; ++round) {
      Ending raced = RunGuarded([sig] { kill(getpid(), sig); });
      EXPECT_TRUE(WIFSIGNALED(raced.status) && WTERMSIG(raced.status) == sig)
          << sig << " round " << round << ": " << raced.status;
      EXPECT_EQ(raced.cleanups, "c") << sig << " round " << round;
    }
  }
}

}  // namespace
}  // namespace report
