// The schedule of surveys and the states of the notification handler, driven
// through OnNotification with a fake client clock and a fake RunSurvey.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_client.h"
#include "host/notifications.h"
#include "state/extension_state.h"
#include "unit_support.h"

namespace {

const uint16_t k63 = OC_NOTIFY_DATABASE_OPEN;
const uint16_t k73 = OC_NOTIFY_CLIENT_READY;
const uint16_t k69 = OC_NOTIFY_CLIENT_EXIT;
const char kCache[] = "C:\\Data\\cache.oxw";
// The last second belongs to the window: W seconds after its start the old window still holds, and
// W + 1 opens the next one.
const int64_t W = KV_WINDOW_LENGTH;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset has to come first, because it clears the fake client and would wipe a data directory
    // set before it.
    fake::Reset();
    folder_ = unit::MakeTempFolder();
    fake::client().dataDirectory = folder_;
  }
  void TearDown() override { unit::RemoveTree(folder_); }

  std::string LogFile() const { return folder_ + "/kolvane1.log"; }
  std::vector<std::string> Log() const { return unit::LogMessages(LogFile()); }
  // Sets the clock to an offset from kEpoch instead of advancing it, so a script can move time
  // backwards or below its start.
  void At(int64_t seconds) { fake::client().now = fake::kEpoch + seconds; }
  int Surveys() const { return fake::client().surveyCount.load(); }

  std::string folder_;
};

// One step of a script: at `at` seconds after the start the client delivers
// `id` (63 with `path`); `fails` is what the survey it may start does; then
// the surveys run so far, and surveyBusy unless it is -1.
struct Step {
  int64_t at;
  uint16_t id;
  const char* path;
  bool fails;
  int surveysAfter;
  // Scripts expect 1 after a successful survey, for the rest of the window, and 0 after a failed
  // one, which leaves room for a retry.
  int busyAfter;
};

struct Script {
  // Becomes the suffix of the gtest test name, so keep it to letters and digits and different from
  // the names of the other scripts.
  const char* name;
  std::vector<Step> steps;
};

// gtest prints a failing parameter through this operator; without it the report would show the
// bytes of the object.
std::ostream& operator<<(std::ostream& out, const Script& script) { return out << script.name; }

class ScheduleTest : public HostTest, public ::testing::WithParamInterface<Script> {};

// Replays one script against state that carries over from step to step, so each expected count
// includes the surveys of the steps before it.
TEST_P(ScheduleTest, SurveysRunWhenDue) {
  int index = 0;
  for (const Step& step : GetParam().steps) {
    // The clock and the survey's outcome must be set before the delivery, since the survey runs
    // inside that call and the count is checked as soon as it returns.
    At(step.at);
    fake::client().surveyFails = step.fails;
    OcStatus result = step.id == k69 ? unit::Terminate() : unit::Notify(step.id, step.path);
    EXPECT_EQ(result, step.id == k69 ? 0 : KV_NOTIFICATION_RESULT) << "step " << index;
    EXPECT_EQ(Surveys(), step.surveysAfter) << "step " << index << " at " << step.at;
    if (step.busyAfter >= 0) {
      EXPECT_EQ(g_state.surveyBusy, step.busyAfter) << "step " << index;
    }
    ++index;
  }
  EXPECT_EQ(fake::client().surveyOverlaps.load(), 0);
}

// A failed survey may be retried during the first 30 seconds of a window; after that, more than
// 43200 seconds must have passed since the failure. A failure at 100 thus still blocks 43300,
// where exactly 43200 have passed, but not 43301. With the window starting at 1000, time 900 gives
// -100 elapsed, which counts as 0 and falls in the grace. Going back to -50000 does not move the
// window start either: 1000 + W still runs nothing and 1000 + W + 1 does. After termination, a
// second 73 does not bring surveys back.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ScheduleTest,
    ::testing::Values(Script{"WindowKeptAtExactlySevenDaysNewOnePastIt",
                             {{0, k73, nullptr, false, 0, 0},
                              {0, k63, kCache, false, 1, 1},
                              {W, k63, kCache, false, 1, 1},
                              {W + 1, k63, kCache, false, 2, 1},
                              {W + 2, k63, kCache, false, 2, 1},
                              // The new window is anchored at W + 1, not at 0.
                              {2 * W + 1, k63, kCache, false, 2, 1},
                              {2 * W + 2, k63, kCache, false, 3, 1}}},
                      Script{"GraceOfThirtySecondsSkipsTheBackOff",
                             {{0, k73, nullptr, false, 0, 0},
                              {0, k63, kCache, true, 1, 0},
                              {30, k63, kCache, true, 2, 0},
                              {31, k63, kCache, true, 2, 0}}},
                      Script{"BackOffHoldsAtExactlyTwelveHoursRunsPastIt",
                             {{0, k73, nullptr, false, 0, 0},
                              {100, k63, kCache, true, 1, 0},
                              {100 + 43200, k63, kCache, true, 1, 0},
                              {100 + 43201, k63, kCache, false, 2, 1}}},
                      Script{"RetryAtSecondTenAfterFailureAtSecondFive",
                             {{0, k73, nullptr, false, 0, 0},
                              {5, k63, kCache, true, 1, 0},
                              {10, k63, kCache, false, 2, 1},
                              {11, k63, kCache, false, 2, 1}}},
                      Script{"FailureBeforeWindowEndThenNewWindowSurveysAtOnce",
                             {{0, k73, nullptr, false, 0, 0},
                              {0, k63, kCache, true, 1, 0},
                              // Two hours before the window ends.
                              {W - 7200, k63, kCache, true, 2, 0},
                              // One hour after the end: three hours after the failure, yet
                              // the new window surveys at once.
                              {W + 3600, k63, kCache, false, 3, 1}}},
                      Script{"NegativeElapsedCountsAsTheStartOfTheWindow",
                             {{1000, k73, nullptr, false, 0, 0},
                              {1000, k63, kCache, true, 1, 0},
                              {900, k63, kCache, false, 2, 1},
                              {-50000, k63, kCache, false, 2, 1},
                              {1000 + W, k63, kCache, false, 2, 1},
                              {1000 + W + 1, k63, kCache, false, 3, 1}}},
                      Script{"NotificationBeforeArmingIsNotExamined",
                             {{0, k63, kCache, false, 0, 0},
                              {1, k63, kCache, false, 0, 0},
                              {2, k73, nullptr, false, 0, 0},
                              {3, k63, "c:\\data\\names.oxd", false, 0, 0},
                              {4, k63, nullptr, false, 0, 0},
                              {5, k63, kCache, false, 1, 1}}},
                      Script{"NoSurveyAfterTermination",
                             {{0, k73, nullptr, false, 0, 0},
                              {1, k69, nullptr, false, 0, 0},
                              {2, k63, kCache, false, 0, 0},
                              {3, k73, nullptr, false, 0, 0},
                              {W + 10, k63, kCache, false, 0, 0}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST_F(HostTest, FirstNotification73FixesPathsLogsStartAndArms) {
  fake::client().dataDirectory = folder_ + "\\";
  EXPECT_EQ(unit::Notify(k73), KV_NOTIFICATION_RESULT);
  EXPECT_EQ(g_state.armed, 1);
  EXPECT_EQ(std::string(g_state.dataDirectory), folder_) << "one trailing backslash removed";
  EXPECT_EQ(std::string(g_state.logPath), folder_ + "\\kolvane1.log");
  EXPECT_EQ(std::string(g_state.statusFilePath), folder_ + "\\kolvane1.ini");
  EXPECT_EQ(fake::SecondsOf(KvLoadTime(&g_state.windowStart)), fake::kEpoch);
  EXPECT_EQ(Log(), std::vector<std::string>{"Ostra is starting."});
}

TEST_F(HostTest, EmptyDataDirectoryLeavesLibraryUnarmedAndSilent) {
  fake::client().dataDirectory = "";
  unit::Notify(k73);
  unit::Notify(k63, kCache);
  EXPECT_EQ(g_state.armed, 0);
  EXPECT_EQ(g_state.pathsState, KV_PATHS_NOT_FIXED);
  EXPECT_EQ(g_state.statusFilePath[0], '\0');
  // ReadLines returns nothing for a missing file as well, so this holds whether the log is absent
  // or empty.
  EXPECT_TRUE(unit::ReadLines(LogFile()).empty());

  // The 73 is not remembered: once the folder is known, a 63 fixes the
  // paths but neither arms nor looks at its path.
  fake::client().dataDirectory = folder_;
  // Moving the clock shows that the window is anchored when the paths are fixed, not at the
  // earlier notifications at second 0.
  At(7);
  unit::Notify(k63, kCache);
  EXPECT_EQ(g_state.armed, 0);
  EXPECT_EQ(g_state.cacheFileSeen, 0);
  EXPECT_EQ(Surveys(), 0);
  EXPECT_EQ(fake::SecondsOf(KvLoadTime(&g_state.windowStart)), fake::kEpoch + 7);
  EXPECT_EQ(Log(), std::vector<std::string>{"Ostra is starting."});
}

TEST_F(HostTest, SecondTerminationLogsAgain) {
  unit::Notify(k73);
  EXPECT_EQ(unit::Terminate(), 0);
  EXPECT_EQ(unit::Terminate(), 0);
  // Taken after both terminations, so that only the 63 that follows can change the count.
  uint64_t timeCalls = fake::client().currentTimeCalls;
  unit::Notify(k63, kCache);
  EXPECT_EQ(fake::client().currentTimeCalls, timeCalls) << "returns before taking the time";
  EXPECT_EQ(Log(), (std::vector<std::string>{"Ostra is starting.", "Ostra is terminating.",
                                             "Ostra is terminating."}));
}

// Data folders whose derived paths would not fit 261 bytes are not used at
// all: no cut path, no log, not initialised.
TEST_F(HostTest, DataDirectoryLengthLimit) {
  struct Case {
    size_t length;
    bool trailingBackslash;
    bool usable;
  };
  // Both file names add 13 characters, a backslash and 12 more. From 247 that makes 260, which
  // with the terminator fills 261 bytes; 248 would need 262. A trailing backslash is dropped
  // first, so 247 plus one is usable as well. 259 plus one still fits 261 bytes as a folder, but
  // its derived paths do not.
  const Case cases[] = {{247, false, true}, {248, false, false}, {247, true, true},
                        {248, true, false}, {259, true, false},  {260, false, false}};
  for (const Case& c : cases) {
    // Fixed paths are kept for later notifications, so without a fresh state one usable case would
    // spoil those after it.
    fake::Reset();
    std::string directory = "/" + std::string(c.length - 1, 'd');
    if (c.trailingBackslash) directory += "\\";
    fake::client().dataDirectory = directory;
    unit::Notify(k73);
    SCOPED_TRACE(::testing::Message() << c.length << (c.trailingBackslash ? " + \\" : ""));
    EXPECT_EQ(g_state.armed, c.usable ? 1 : 0);
    EXPECT_EQ(g_state.pathsState, c.usable ? KV_PATHS_FIXED : KV_PATHS_NOT_FIXED);
    if (c.usable) {
      EXPECT_EQ(std::strlen(g_state.statusFilePath), c.length + 13);
      EXPECT_EQ(std::strlen(g_state.logPath), c.length + 13);
    } else {
      EXPECT_EQ(g_state.statusFilePath[0], '\0');
      EXPECT_EQ(g_state.logPath[0], '\0');
      EXPECT_EQ(g_state.dataDirectory[0], '\0');
    }
  }
  // A client that fills all 261 bytes without a terminator.
  fake::Reset();
  fake::client().dataDirectoryUnterminated = true;
  unit::Notify(k73);
  EXPECT_EQ(g_state.armed, 0);
  EXPECT_EQ(g_state.statusFilePath[0], '\0');
  // And a later notification that finds a usable folder fixes the paths.
  fake::client().dataDirectoryUnterminated = false;
  fake::client().dataDirectory = folder_;
  unit::Notify(k73);
  EXPECT_EQ(g_state.armed, 1);
  EXPECT_EQ(Log(), std::vector<std::string>{"Ostra is starting."});
}

TEST(CacheFileName, WhichPathsNameTheDesktopCache) {
  // 303 characters, so a name appended to it lies wholly beyond the first 256.
  const std::string longFolder = "c:\\" + std::string(300, 'a');
  struct Case {
    std::string path;
    int names;
  };
  // The rows follow one rule, case ignored: the path is exactly cache.oxw, or it contains that
  // name right after a backslash, whatever comes next. So cache.oxw.old matches behind a folder,
  // while a bare name with a trailing blank does not, nor does a name after a forward slash. With
  // 252 leading characters the backslash and name take positions 252 to 261 and straddle the cut
  // at 256; with 256 they start exactly on it.
  const Case cases[] = {
      {"C:\\Data\\CACHE.OXW", 1},
      {"cache.oxw", 1},
      {"CaChE.OxW", 1},
      {"data\\cache.oxw", 1},
      {"d:\\x\\cache.oxw.old", 1},
      {"mycache.oxw", 0},
      {"c:/data/cache.oxw", 0},
      {"c:\\data\\names.oxd", 0},
      {"", 0},
      {"cache.oxw ", 0},
      // Exactly 256 characters, the name at the very end.
      {std::string(246, 'b') + "\\cache.oxw", 1},
      // Longer paths are judged whole: the name at the end, across the cut
      // at 256, and nowhere.
      {longFolder + "\\cache.oxw", 1},
      {longFolder + "\\CACHE.OXW", 1},
      {std::string(250, 'c') + "\\cache.oxw\\x" + std::string(300, 'e'), 1},
      {std::string(252, 'c') + "\\cache.oxw", 1},
      {std::string(256, 'c') + "\\cache.oxw", 1},
      {std::string(257, 'c') + "\\cache.oxw", 1},
      {std::string(600, 'c') + "\\cache.oxw", 1},
      {longFolder + "\\names.oxd", 0},
      {std::string(247, 'c') + "\\cache.ox", 0},
      {std::string(300, 'c') + "cache.oxw", 0},
  };
  for (const Case& c : cases) {
    // On failure, shows the first 40 and the last 20 characters. For a path of 20 or fewer the
    // tail starts at 0, because the unsigned subtraction would wrap and substr would throw.
    EXPECT_EQ(NamesCacheFile(c.path.c_str()), c.names)
        << c.path.size() << " characters: " << c.path.substr(0, 40) << "..."
        << c.path.substr(c.path.size() > 20 ? c.path.size() - 20 : 0);
  }
}

TEST_F(HostTest, CacheFileIsLookedForOnlyUntilSeen) {
  unit::Notify(k73);
  unit::Notify(k63, "c:/data/cache.oxw");
  EXPECT_EQ(g_state.cacheFileSeen, 0);
  EXPECT_EQ(Surveys(), 0);
  unit::Notify(k63, "d:\\x\\cache.oxw.old");
  EXPECT_EQ(g_state.cacheFileSeen, 1);
  EXPECT_EQ(Surveys(), 1);
  // From then on every 63 reaches the schedule, whatever its path.
  At(W + 1);
  unit::Notify(k63, nullptr);
  EXPECT_EQ(Surveys(), 2);
}

TEST_F(HostTest, NullRecordOrArgumentListIsIgnored) {
  // Armed first, since an unarmed library does not look at the path and cacheFileSeen would stay 0
  // anyway.
  unit::Notify(k73);
  EXPECT_EQ(OnNotification(nullptr), KV_NOTIFICATION_RESULT);
  OcNotificationRecord record{};
  record.id = k63;
  record.args = nullptr;
  EXPECT_EQ(OnNotification(&record), KV_NOTIFICATION_RESULT);
  EXPECT_EQ(g_state.cacheFileSeen, 0);
}

// A number the library does not handle is ignored: no arming, no cache
// check, no survey, however it is sent and whatever it carries; each number
// is logged the first time only, once there is a log, and of more than
// KV_UNHANDLED_SLOTS different numbers the later ones not at all. Before this
// dispatch every such number was taken for a database open.
TEST_F(HostTest, UnhandledNotificationIsIgnoredAndLoggedOncePerNumber) {
  const uint16_t kOthers[] = {64, 70, 0, 65535, 1, 2, 3, 4, 5};
  static_assert(sizeof kOthers / sizeof kOthers[0] == KV_UNHANDLED_SLOTS + 1, "one too many");
  for (uint16_t id : kOthers) {
    EXPECT_EQ(unit::Notify(id, kCache), KV_NOTIFICATION_RESULT) << id;
  }
  EXPECT_EQ(g_state.armed, 0);
  unit::Notify(k73);
  for (uint16_t id : kOthers) unit::Notify(id, kCache);
  unit::Notify(70, kCache);
  EXPECT_EQ(g_state.cacheFileSeen, 0);
  EXPECT_EQ(Surveys(), 0);
  std::vector<std::string> expected = {"Ostra is starting."};
  for (uint16_t id : kOthers) {
    if (id == 5) break;
    expected.push_back("Notification " + std::to_string(id) +
                       " is not one the library handles; it is ignored.");
  }
  EXPECT_EQ(Log(), expected);
  // The library still serves its own numbers afterwards.
  unit::Notify(k63, kCache);
  EXPECT_EQ(Surveys(), 1);
}

}  // namespace
