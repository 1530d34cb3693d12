// The report's functions of many cases: the earlier run's reader, sites,
// the spreadsheet's cells, characters in the text, UTF-16, and how an
// interruption ends the run. The program as a whole is tested by
// report_test.py on both builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "facts.h"
#include "html_trend.h"
#include "run_lines.h"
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

// The earlier run's text as a file, as the run hands it over.
FILE* TextFile(const std::string& text) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

bool ReadEarlier(Earlier* earlier, const std::string& text, std::string* error,
                 const char* name = "e.jsonl", int staleDays = 14) {
  FILE* f = TextFile(text);
  bool ok = earlier->Read(name, f, staleDays, error);
  fclose(f);
  return ok;
}

const char* Find(Earlier* earlier, const char* desktop, const char* path,
                 int64_t* since = nullptr) {
  int64_t ignored;
  return earlier->Find(desktop, path, since ? since : &ignored);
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
  ASSERT_TRUE(ReadEarlier(&earlier, text, &error)) << error;
  EXPECT_EQ(earlier.counts().desktops, 4u);
  EXPECT_EQ(earlier.counts().states[kReplicaDead], 1u);
  // Once in the earlier run: by name, whatever the path.
  EXPECT_STREQ(Find(&earlier, "a", "elsewhere/a.ini"), "healthy");
  // Twice: by path as well.
  EXPECT_STREQ(Find(&earlier, "twice", "p2"), "survey-stale");
  EXPECT_EQ(Find(&earlier, "twice", "p3"), nullptr);
  EXPECT_STREQ(Find(&earlier, "\xC3\xBC\xF0\x9F\x93\xAC\tb", ""), "file-problem");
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
      // The run record: first, of a kind known, with times and numbers
      // that are times and numbers.
      {good + "{\"record\":\"run\"}\n", "e line 2 column 1: a run record after the first line"},
      {"{\"record\":\"tally\"}\n" + good, "e line 1 column 1: a record of a kind"},
      {"{\"record\":\"run\",\"as_of\":\"2026-02-30T09:00\"}\n", "\"as_of\" is not a time"},
      {"{\"record\":\"run\",\"stale_days\":\"14\"}\n", "\"stale_days\" is not a number"},
      {"{\"record\":\"run\",\"stale_days\":-1}\n", "\"stale_days\" is not a number"},
      {"{\"record\":\"run\",\"as_of\":\"2026-12-17T09:00\"}\n{\"desktop\":\"a\",\"problems\":[]}",
       "e line 2 column 1: no \"state\" in a run that begins with its record"},
      {"{\"desktop\":\"a\",\"state\":\"healthy\",\"state_since\":\"yesterday\"}",
       "e line 1 column 1: \"state_since\" is not a time"},
      // A line without an end is refused once it passes the limit, not
      // read whole: what /dev/zero gives.
      {good + std::string(RunLineReader::kMaxLine + 1, '\0'),
       "e line 2: longer than 8388608 bytes"},
      {good + std::string(RunLineReader::kMaxLine - 40, ' ') + good, ""},
  };
  for (const Case& c : cases) {
    Earlier earlier;
    std::string error;
    if (c.message.empty()) {
      EXPECT_TRUE(ReadEarlier(&earlier, c.text, &error, "e")) << error;
      continue;
    }
    EXPECT_FALSE(ReadEarlier(&earlier, c.text, &error, "e")) << c.text.substr(0, 80);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

TEST(Earlier, KeepsTheRecordsFactsAndEachStatesStart) {
  Earlier earlier;
  std::string error;
  ASSERT_TRUE(
      ReadEarlier(&earlier,
                  "{\"record\":\"run\",\"as_of\":\"2026-12-17T09:00\",\"version\":\"9.9.9\","
                  "\"stale_days\":30,\"roots\":[\"r\"],\"counts\":null    }\n"
                  "{\"desktop\":\"a\",\"state\":\"healthy\",\"state_since\":\"2026-11-01T08:30\"}\n"
                  "{\"desktop\":\"b\",\"state\":\"healthy\",\"state_since\":null}\n",
                  &error, "last-week.jsonl", 14))
      << error;
  EXPECT_EQ(earlier.counts().asOf, "202612170900");
  EXPECT_FALSE(earlier.counts().asOfGuessed);
  EXPECT_EQ(earlier.counts().version, "9.9.9");
  EXPECT_EQ(earlier.counts().staleDays, 30);
  // Judged by other thresholds: said, not hidden.
  EXPECT_NE(earlier.counts().note.find("after 30 days, this run after 14"), std::string::npos);
  int64_t since, expected;
  Find(&earlier, "a", "", &since);
  ASSERT_TRUE(ParseStatusTime("202611010830", &expected));
  EXPECT_EQ(since, expected);
  // No start of its own: the earlier run's time.
  Find(&earlier, "b", "", &since);
  ASSERT_TRUE(ParseStatusTime("202612170900", &expected));
  EXPECT_EQ(since, expected);
}

// 1.0.0 wrote the keys and problems, no state and no record: each desktop is
// judged as this run judges, as of the newest survey in the file.
TEST(Earlier, JudgesTheLinesOfARunThatWroteNoStates) {
  auto line = [](const char* desktop, const char* code, const char* check, const char* file,
                 const char* problems) {
    return std::string("{\"desktop\":\"") + desktop + "\",\"path\":\"p\",\"MailServer\":\"M\"," +
           "\"LastReplication\":null,\"LocalMailFile\":" + file + ",\"UsingLocalReplica\":" + code +
           ",\"LastReplicationCheck\":" + check +
           ",\"ClusterServers\":null,\"TemplateName\":null," +
           "\"TemplateVersion\":null,\"TemplateBuildDate\":null,\"problems\":" + problems + "}\n";
  };
  const std::string text =
      line("fresh", "\"1\"", "\"202612170900\"", "\"m.nsf\"", "[]") +
      line("old", "\"1\"", "\"202612020859\"", "\"m.nsf\"", "[]") +  // 15 days before
      line("edge", "\"0\"", "\"202612030900\"", "\"\"", "[ ]") +     // 14 days: fresh
      line("dead", "\"0\"", "\"202612160900\"", "\"m.nsf\"", "[]") +
      line("failed", "null", "null", "null", "[]") +
      line("never", "\"2\"", "null", "\"m.nsf\"", "[]") +
      line("broken", "\"1\"", "\"202612170900\"", "\"m.nsf\"",
           "[{\"kind\":\"truncated\",\"detail\":\"x\"}]");
  Earlier earlier;
  std::string error;
  ASSERT_TRUE(ReadEarlier(&earlier, text, &error)) << error;
  const std::pair<const char*, const char*> want[] = {
      {"fresh", "healthy"},      {"old", "survey-stale"},     {"edge", "no-local-replica"},
      {"dead", "replica-dead"},  {"failed", "survey-failed"}, {"never", "never-completed"},
      {"broken", "file-problem"}};
  for (const auto& w : want) {
    const char* got = Find(&earlier, w.first, "p");
    EXPECT_STREQ(got ? got : "(none)", w.second) << w.first;
  }
  EXPECT_EQ(earlier.counts().asOf, "202612170900");
  EXPECT_TRUE(earlier.counts().asOfGuessed);
  EXPECT_NE(earlier.counts().note.find("wrote no states"), std::string::npos);
}

// The record's counts stand for the run only when they are whole.
TEST(Facts, TheRecordsCountsAreTakenOnlyWhenTheyAddUp) {
  uint64_t states[kStateCount] = {1, 0, 0, 2, 0, 0, 0, 7};
  const std::string whole = CountsField(10, states);
  struct Case {
    std::string counts;
    bool counted;
  } cases[] = {
      {whole, true},
      {CountsField(11, states), false},  // one more than the states hold
      {"null", false},
      {"{\"desktops\":10}", false},
      {whole.substr(0, whole.find("\"healthy\"")), false},
  };
  for (const Case& c : cases) {
    RunLine line;
    ReadCounts(c.counts, &line);
    EXPECT_EQ(line.counted, c.counted) << c.counts;
    if (c.counted) EXPECT_EQ(line.states[kHealthy], 7u);
  }
}

// The trend shows the newest runs, and says how many it leaves out.
TEST(History, TheTrendTableShowsTheNewestRuns) {
  std::vector<TrendRun> runs(30);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].label = "week" + std::to_string(i) + ".jsonl";
    const size_t month = i / 3 + 1;
    runs[i].asOf = "2026" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "010900";
    runs[i].desktops = i;
    runs[i].states[kHealthy] = i;
  }
  runs[29].asOfGuessed = true;
  Table t = TrendTable(runs, 26);
  ASSERT_EQ(t.rows.size(), 26u);
  EXPECT_EQ(t.rows.front()[1], "week4.jsonl");
  EXPECT_EQ(t.rows.back()[0], "about 2026-10-01 09:00");
  EXPECT_EQ(t.rows.back()[2 + 1 + kHealthy], "29");
  EXPECT_EQ(t.note, "the 4 runs before are not shown");
  EXPECT_TRUE(TrendTable(std::vector<TrendRun>(runs.begin(), runs.begin() + 3), 26).note.empty());
}

TEST(Facts, TimesGoToTextAndBack) {
  for (const char* digits : {"000103010000", "202612170900", "202402292359", "210001010000",
                             "199912312359", "000101010000"}) {
    int64_t minutes;
    ASSERT_TRUE(ParseStatusTime(digits, &minutes)) << digits;
    EXPECT_EQ(MinutesToDigits(minutes), digits);
    std::string back;
    EXPECT_TRUE(IsoToDigits(DigitsToIso(digits), &back));
    EXPECT_EQ(back, digits);
  }
  std::string ignored;
  for (const char* bad : {"2026-12-17 09:00", "2026-13-17T09:00", "2026-12-17T24:00", ""})
    EXPECT_FALSE(IsoToDigits(bad, &ignored)) << bad;
}

// The record's counts go into the room its line left, to the byte.
TEST(Facts, TheRecordsCountsFillTheRoomLeftForThem) {
  RunFacts facts;
  facts.asOf = "202612170900";
  facts.roots = {"a \"b\"", "c"};
  const std::string line = RunRecordLine(facts);
  uint64_t most[kStateCount];
  for (uint64_t& n : most) n = UINT64_MAX;
  const size_t at = CountsOffset(line);
  ASSERT_EQ(line.compare(at, 4, "null"), 0) << line;
  const std::string counts = CountsField(UINT64_MAX, most);
  EXPECT_EQ(line.size(), at + counts.size() + 2) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  EXPECT_NE(line.find("\"roots\":[\"a \\\"b\\\"\",\"c\"]"), std::string::npos) << line;
}

TrendRun MadeRun(const char* asOf, const char* label, std::vector<uint64_t> byState) {
  TrendRun run;
  run.asOf = asOf;
  run.label = label;
  for (size_t k = 0; k < byState.size() && k < kStateCount; ++k) {
    run.states[k] = byState[k];
    run.desktops += byState[k];
  }
  return run;
}

// Each column's pieces, summed, stand as high as its desktops on the
// chart's scale; each names its run and counts; the dates thin out so that
// none runs into the next, and the last run always has its own.
TEST(Trend, ColumnsStandForTheirRunsAndDatesKeepApart) {
  EXPECT_EQ(TrendChart({}), "");
  std::vector<TrendRun> runs = {
      MadeRun("202503010900", "a.jsonl", {1, 2, 3, 4, 5, 5, 0, 80}),
      MadeRun("202503080900", "<b>.jsonl", {0, 0, 0, 0, 0, 0, 0, 150}),
      MadeRun("", "a-file-with-a-long-name.jsonl", {10, 0, 0, 0, 0, 0, 0, 30})};
  runs[1].asOfGuessed = true;
  const std::string svg = TrendChart(runs);
  const std::regex column("<g><title>([^<]*)</title>(.*?)</g>");
  const std::regex rect("height=\"([0-9.]+)\"");
  const double plot = 220 - 12 - 34, top = 150;  // 150 is a round number
  const char* titles[] = {"2025-03-01 (a.jsonl): 100 desktops, 20 need attention",
                          "~2025-03-08 (&lt;b&gt;.jsonl): 150 desktops, 0 need attention",
                          "a-file-wi\xE2\x80\xA6 (a-file-with-a-long-name.jsonl): 40 desktops, 10 "
                          "need attention"};
  const double desktops[] = {100, 150, 40};
  size_t n = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), column); it != std::sregex_iterator();
       ++it, ++n) {
    ASSERT_LT(n, 3u);
    EXPECT_EQ((*it)[1].str(), titles[n]);
    const std::string pieces = (*it)[2].str();
    double height = 0;
    for (auto r = std::sregex_iterator(pieces.begin(), pieces.end(), rect);
         r != std::sregex_iterator(); ++r)
      height += std::stod((*r)[1].str());
    EXPECT_NEAR(height, plot * desktops[n] / top, 0.05) << titles[n];
  }
  EXPECT_EQ(n, 3u);
  EXPECT_NE(svg.find(">150</text>"), std::string::npos) << "the axis ends at a round number";
  // The axis's end: the first round number at or above the tallest column.
  const std::pair<uint64_t, const char*> ends[] = {
      {1, ">1</text>"},       {9, ">10</text>"},        {104, ">120</text>"},
      {2100, ">2500</text>"}, {20398, ">25000</text>"}, {810000, ">1000000</text>"}};
  for (const auto& end : ends)
    EXPECT_NE(TrendChart({MadeRun("202503010900", "x", {0, 0, 0, 0, 0, 0, 0, end.first})})
                  .find(end.second),
              std::string::npos)
        << end.first;

  std::vector<TrendRun> year;
  for (int week = 0; week < 52; ++week) {
    char asOf[16];
    snprintf(asOf, sizeof asOf, "2025%02d%02d0900", 1 + week / 5, 1 + week % 5 * 6);
    year.push_back(MadeRun(asOf, "w.jsonl", {1, 0, 0, 0, 0, 0, 0, 9}));
  }
  const std::string wide = TrendChart(year);
  // The whole dates (class "d"); each has a short twin for narrow screens.
  const std::regex date("<text x=\"([0-9.]+)\"[^>]*class=\"d\">([^<]*)</text>");
  std::vector<double> xs;
  std::string last;
  for (auto it = std::sregex_iterator(wide.begin(), wide.end(), date); it != std::sregex_iterator();
       ++it) {
    xs.push_back(std::stod((*it)[1].str()));
    last = (*it)[2].str();
  }
  ASSERT_GE(xs.size(), 2u);
  EXPECT_LT(xs.size(), year.size());
  for (size_t i = 1; i < xs.size(); ++i) EXPECT_GE(xs[i] - xs[i - 1], 64.0) << i;
  EXPECT_EQ(last, "2025-11-07") << "the last run's date is shown";
  const std::regex day("class=\"m\">([^<]*)</text>");
  std::vector<std::string> days;
  for (auto it = std::sregex_iterator(wide.begin(), wide.end(), day); it != std::sregex_iterator();
       ++it)
    days.push_back((*it)[1].str());
  EXPECT_EQ(days.size(), xs.size());
  EXPECT_EQ(days.empty() ? "" : days.back(), "11-07") << "the short date of the last run";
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
