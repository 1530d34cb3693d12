// The simulated client's operations, called directly: the contract that the
// extension and the scenario files rely on (docs/scenarios.md).
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "client/host_interface.h"
#include "client/sim_api.h"
#include "common/sim_time.h"

namespace {

// The world most tests here share. They count on its details, such as the order of the cluster
// entries, the note ids and classes, and the number of databases, so a change to an entry must be
// followed through the expectations. Inside the raw string a doubled backslash is JSON's escape
// for one, so the path reads mail\jdoe.oxf.
const char kWorld[] = R"json({
  "clock": {"start": "2025-06-01T12:00:00", "tz_offset_minutes": 120},
  "client": {"user": "Jane Doe/Acme", "config": {"MailServer": "Mail01/Acme", "Empty": ""},
             "error_texts": {"1028": null, "4000": "Custom text"}},
  "servers": {
    "Mail01/Acme": {
      "users": [{"name": "Jane Doe/Acme", "items": {"MailServer": "Mail01/Acme", "MailFile": ["mail\\jdoe.oxf", "second"]}},
                {"name": "Twin", "items": {"MailFile": "a"}},
                {"name": "Other", "aliases": ["twin"], "items": {}}],
      "databases": [{"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE"}],
      "cluster": ["A", "@L256@", "@L300@", ""]
    },
    "Lonely/Acme": {}
  },
  "local_databases": [
    {"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE",
     "history": [{"ago": 259200}, {"ago": 864000}],
     "notes": [{"id": 1, "class": 1, "items": {"$Title": "$TemplateBuild"}},
               {"id": 2, "class": 1024, "items": {"$Title": "$templatebuild", "$TemplateBuild": "9.0.1",
                                                  "$TemplateBuildDate": {"time": "2025-03-14T09:30:00"}}},
               {"id": 3, "class": 1024, "items": {"$Title": "($Inbox)"}},
               {"id": 4, "class": 1024, "result_flags": 0, "items": {"$Title": "$TemplateBuild"}},
               {"id": 5, "class": 1024, "result_flags": 129, "items": {}}]},
    {"path": "nohist.oxf", "replica_id": "00000000:00000001", "history": null}
  ],
  "faults": [
    {"op": "OcNoteOpen", "arg": "3", "status": 549},
    {"op": "OcDbOpen", "arg": "<data>\\flaky.oxf", "status": 777, "nth": 2},
    {"op": "OcNetworkPath", "arg": "Filled/Acme", "status": 1025, "fill": true}
  ]
})json";

// The data folder handed to the simulator. Paths are built from it with a backslash, although the
// folder itself is written with slashes.
const std::string kData = "/w/data";

// Gathers the texts that the simulator hands out through a plain function pointer: the context
// pointer carries the object, and Add turns it back.
struct Faults {
  std::vector<std::string> list;
  static void Add(void* c, const char* t) { static_cast<Faults*>(c)->list.push_back(t); }
};

// Fills in the two long cluster entries, whose lengths of 256 and 300 characters matter to the
// list test. The text is taken by value, so kWorld stays as it is.
std::string World(std::string text = kWorld) {
  // Replaces the first occurrence only, and leaves the text alone if the token is missing.
  auto replace = [&](const std::string& token, const std::string& value) {
    size_t at = text.find(token);
    if (at != std::string::npos) text.replace(at, token.size(), value);
  };
  replace("@L256@", std::string(256, 'x'));
  replace("@L300@", std::string(300, 'y'));
  return text;
}

// Gives each test a freshly configured world and fails it if any fault or open handle is left at
// its end. A test that makes mistakes on purpose must therefore collect them with Check() itself,
// since reported faults are not reported again.
class Client : public ::testing::Test {
 protected:
  // The model's behaviour is tested also with arguments the extension never
  // passes (small buffers, walks over several names); FixedArguments checks
  // those with the check on.
  void SetUp() override {
    Configure(World(), kData);
    SimCheckArguments(0);
  }
  void TearDown() override {
    EXPECT_EQ(Check(), std::vector<std::string>());
    // Switches the check back on, so that the setting made in SetUp does not outlast the test.
    SimCheckArguments(1);
  }

  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, not
  // the test that called it.
  static void Configure(const std::string& text, const std::string& data) {
    SimPaths paths{"/w", data.c_str(), data.c_str(), "/w/program"};
    char error[512] = {0};
    ASSERT_EQ(SimConfigure(text.data(), text.size(), "test.json", &paths, error, sizeof error), 1)
        << error;
  }
  // Returns the faults gathered since the last call, followed by the handles still held, which
  // count as leaks. Reading them clears them, so a second call right after gives an empty list.
  static std::vector<std::string> Check() {
    Faults f;
    SimCheckHandles("", Faults::Add, &f);
    return f.list;
  }
  // Opens a database and checks the status. The handle starts at 0, so after an expected failure
  // the caller can see whether the call left it untouched.
  static OcDbHandle Open(const std::string& path, OcStatus expected = 0) {
    OcDbHandle db = 0;
    EXPECT_EQ(OcDbOpen(path.c_str(), &db), expected) << path;
    return db;
  }
};

TEST(SimTime, CivilConversionAgreesWithTheCLibrary) {
  // Every 1000003 seconds across two centuries, and the edges of leap days.
  std::vector<int64_t> seconds;
  // The range runs from the start of 1900 to the start of 2100. The step is 11 days and 49603
  // seconds, so the time of day shifts with every sample as well.
  for (int64_t s = -2208988800LL; s < 4102444800LL; s += 1000003) seconds.push_back(s);
  // Each day is taken with its neighbours, at 23:59:59. The day before 1970-01-01 gives -86400 +
  // 86399 = -1, a second below zero, where a division that rounds toward zero would land on the
  // wrong day. 2000 has a 29 February and 2100 has none.
  for (int64_t day : {simtime::DaysFromCivil(2024, 2, 29), simtime::DaysFromCivil(2000, 3, 1),
                      simtime::DaysFromCivil(2100, 2, 28), simtime::DaysFromCivil(1970, 1, 1)})
    for (int64_t d : {-1, 0, 1}) seconds.push_back((day + d) * 86400 + 86399);
  for (int64_t s : seconds) {
    time_t t = time_t(s);
    struct tm tm;
    // The library's UTC conversion is the reference; its years count from 1900 and its months from
    // 0, hence the additions below.
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    simtime::Civil c = simtime::CivilFromSeconds(s);
    ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(c.day, tm.tm_mday) << s;
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
              tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    ASSERT_EQ(c.weekday, tm.tm_wday) << s;
    // The way back: the fields must give exactly the second they were made from.
    ASSERT_EQ(simtime::DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                  c.minute * 60 + c.second,
              s);
  }
}

TEST(SimTime, ParseLocalRefusesWhatIsNoDate) {
  int64_t s;
  // In turn: a 29 February outside a leap year, month 13, hour 24, a missing time, a trailing zone
  // letter, a two-digit year and nothing at all.
  for (const char* bad : {"2025-02-29T00:00:00", "2025-13-01T00:00:00", "2025-06-01T24:00:00",
                          "2025-06-01", "2025-06-01T12:00:00Z", "25-06-01T12:00:00", ""})
    EXPECT_FALSE(simtime::ParseLocal(bad, &s)) << bad;
  // A leap day that exists, with a blank in place of the T, is accepted.
  EXPECT_TRUE(simtime::ParseLocal("2024-02-29 23:59:59", &s));
}

TEST_F(Client, TimeIsTheScenarioClockInItsZone) {
  OcTimeDate now, zero = {{0, 0}};
  OcCurrentTime(&now);
  // The true distance to the all-zero stamp does not fit the result, so it is held at the limit of
  // the type, in either direction, instead of wrapping round.
  EXPECT_EQ(OcTimeDifference(&now, &zero), INT32_MAX);
  EXPECT_EQ(OcTimeDifference(&zero, &now), INT32_MIN);
  // Puts the clock 90 seconds past the first reading; time in a scenario moves when a test says
  // so.
  SimSetClock(90);
  OcTimeDate later;
  OcCurrentTime(&later);
  EXPECT_EQ(OcTimeDifference(&later, &now), 90);

  OcBrokenDownTime b;
  memset(&b, 0, sizeof b);
  b.stamp = now;
  ASSERT_EQ(OcTimeBreakdown(&b), 0);
  EXPECT_EQ(b.year, 2025);
  EXPECT_EQ(b.month, 6);
  EXPECT_EQ(b.day, 1);
  // Counted from 1, unlike simtime::Civil, whose weekday is compared with tm_wday and so has
  // Sunday as 0.
  EXPECT_EQ(b.weekday, 1);  // a Sunday
  // The scenario's start is local time already: the offset of 120 minutes does not shift the hour
  // that comes out.
  EXPECT_EQ(b.hour, 12);
  EXPECT_EQ(b.minute, 0);
  memset(&b, 0, sizeof b);
  EXPECT_NE(OcTimeBreakdown(&b), 0);  // the all-zero stamp is no time

  char text[81];
  uint16_t len = 99;
  EXPECT_EQ(OcTimeToText(nullptr, nullptr, &now, text, sizeof text, &len), 0);
  EXPECT_STREQ(text, "01.06.2025 12:00:00");
  EXPECT_EQ(len, 19);
  memset(text, '#', sizeof text);
  // A capacity of 5 holds four characters and the terminator. The '#' behind them shows that
  // nothing was written past the capacity.
  EXPECT_EQ(OcTimeToText(nullptr, nullptr, &now, text, 5, &len), OC_SIM_ERR_BUFFER);
  EXPECT_STREQ(text, "01.0");
  EXPECT_EQ(text[5], '#');
}

TEST_F(Client, FixedBuffersAreNeverOverrun) {
  // One slash and 259 letters.
  std::string longData = "/" + std::string(259, 'd');  // 260 characters
  Configure(World(), longData);
  char buffer[300];
  memset(buffer, '#', sizeof buffer);
  OcDataDirectory(buffer);
  EXPECT_EQ(std::string(buffer), longData);
  // The 260 characters and the terminator take up bytes 0 to 260, so byte 261 is the first that
  // must be untouched.
  EXPECT_EQ(buffer[261], '#');
  memset(buffer, '#', sizeof buffer);
  OcUserName(buffer);
  EXPECT_STREQ(buffer, "Jane Doe/Acme");
  char small[6];
  // Names are found whatever their case, and a value that is cut still counts as found: 1 is
  // returned with five of the eleven characters and a terminator.
  EXPECT_EQ(OcConfigVariable("mailserver", small, sizeof small), 1);
  EXPECT_STREQ(small, "Mail0");
  // A variable that is set but empty returns 1, an absent one 0. The return value is what tells
  // them apart.
  EXPECT_EQ(OcConfigVariable("Empty", small, sizeof small), 1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(OcConfigVariable("Absent", small, sizeof small), 0);
}

TEST_F(Client, ErrorTexts) {
  char text[256];
  // The return value is the length of the text without its terminator.
  EXPECT_EQ(OcErrorText(nullptr, 259, text, sizeof text), strlen("File does not exist"));
  EXPECT_STREQ(text, "File does not exist");
  EXPECT_EQ(OcErrorText(nullptr, 1028, text, sizeof text), 0);  // removed by the scenario
  // Here the length is that of the cut text: a capacity of 7 leaves room for the six letters of
  // "Custom", not for the 11 characters of the whole.
  EXPECT_EQ(OcErrorText(nullptr, 4000, text, 7), 6);
  EXPECT_STREQ(text, "Custom");
  // A code nobody knows gives 0, just as the text removed above does.
  EXPECT_EQ(OcErrorText(nullptr, 12345, text, sizeof text), 0);
}

TEST_F(Client, DatabasePathsTheClientAccepts) {
  // The table fixes how a path is read. Case is ignored and both slashes mean the same; the data
  // folder may carry one trailing backslash but not two; "server!!path" may have a port in front.
  // A path on an unknown server reports the server, while a missing file on a known one reports
  // the file.
  struct Case {
    std::string path;
    OcStatus status;
  } cases[] = {
      {kData, 0},
      {kData + "\\", 0},
      {"/W/DATA", 0},
      {"mail\\jdoe.oxf", 0},
      {"MAIL/JDOE.OXF", 0},
      {kData + "\\mail\\jdoe.oxf", 0},
      {"Mail01/Acme!!mail\\jdoe.oxf", 0},
      {"port!!mail01/acme!!mail/jdoe.oxf", 0},
      {"Nowhere/Acme!!mail\\jdoe.oxf", OC_SIM_ERR_SERVER_NOT_FOUND},
      {"Mail01/Acme!!mail\\other.oxf", OC_SIM_ERR_FILE_NOT_FOUND},
      {"mail\\other.oxf", OC_SIM_ERR_FILE_NOT_FOUND},
      {kData + "\\\\", OC_SIM_ERR_FILE_NOT_FOUND},
  };
  for (auto& c : cases) {
    OcDbHandle db = Open(c.path, c.status);
    // There is a handle exactly when the status is 0, so a failed open leaves nothing to close.
    EXPECT_EQ(db != 0, c.status == 0) << c.path;
    if (db) EXPECT_EQ(OcDbClose(db), 0);
  }
}

TEST_F(Client, DirectoryFindsLocalReplicasAndHistories) {
  OcDbHandle dir = Open(kData);
  OcReplicaId id = {{0x0047C0DE, 0x85257A2B}};
  char path[256];
  ASSERT_EQ(OcDbFindByReplica(dir, &id, path, sizeof path), 0);
  EXPECT_STREQ(path, "mail\\jdoe.oxf");
  // A path that does not fit is an error here, unlike the configuration variable, which is cut and
  // still counts as found.
  EXPECT_EQ(OcDbFindByReplica(dir, &id, path, 5), OC_SIM_ERR_BUFFER);
  OcReplicaId none = {{9, 9}};
  EXPECT_EQ(OcDbFindByReplica(dir, &none, path, sizeof path), OC_SIM_ERR_NOT_FOUND);

  OcDbHandle db = Open("mail\\jdoe.oxf");
  // The search for a replica works on the directory handle only. The handle of a database, even of
  // the very replica sought, is refused.
  EXPECT_EQ(OcDbFindByReplica(db, &id, path, sizeof path), OC_SIM_ERR_NOT_DIRECTORY);
  OcReplicaInfo info;
  ASSERT_EQ(OcDbReplicaInfo(db, &info), 0);
  EXPECT_EQ(info.id.word[0], 0x0047C0DEu);
  EXPECT_EQ(info.id.word[1], 0x85257A2Bu);
  OcMemHandle history = 0;
  uint32_t count = 0;
  ASSERT_EQ(OcReplicationHistory(db, 2, &history, &count), 0);
  ASSERT_EQ(count, 2u);
  const OcTimeDate* first = static_cast<const OcTimeDate*>(OcMemLock(history));
  ASSERT_NE(first, nullptr);
  OcTimeDate now;
  OcCurrentTime(&now);
  // The history keeps the scenario's order, and "ago" counts back from the clock: 259200 seconds
  // are three days.
  EXPECT_EQ(OcTimeDifference(&now, first), 259200);
  OcMemUnlock(history);
  OcMemFree(history);
  EXPECT_EQ(OcDbClose(db), 0);
  OcDbHandle noHistory = Open("nohist.oxf");
  // A "history" of null means that the call fails. The variable still holds the handle freed
  // above, so the 0 expected next shows that the failing call clears it.
  EXPECT_EQ(OcReplicationHistory(noHistory, 2, &history, &count), OC_SIM_ERR_NO_HISTORY);
  EXPECT_EQ(history, 0u);
  OcDbClose(noHistory);
  EXPECT_EQ(OcDbClose(dir), 0);
}

TEST_F(Client, HandleMistakesAreReported) {
  OcDbHandle db = Open("mail\\jdoe.oxf");
  OcNoteHandle note = 0;
  ASSERT_EQ(OcNoteOpen(db, 2, 0, &note), 0);
  // The kind of a handle is checked, not only its value: the refused call leaves the note open,
  // and the next line can close it properly.
  EXPECT_EQ(OcDbClose(note), OC_SIM_ERR_INVALID_HANDLE);  // a note is no database
  EXPECT_EQ(OcNoteClose(note), 0);
  EXPECT_EQ(OcNoteClose(note), OC_SIM_ERR_INVALID_HANDLE);
  OcMemFree(0);  // harmless
  OcMemHandle list = 0;
  ASSERT_EQ(OcClusterMates("Mail01/Acme", 0, &list), 0);
  OcMemUnlock(list);  // not locked
  // A database handle where memory is due yields null and a fault. It does not disturb the
  // database, which is still listed as open below.
  EXPECT_EQ(OcMemLock(db) == nullptr, true);
  auto faults = Check();
  // Four misuses, in the order they were made, then the two handles still held on purpose. Freeing
  // handle 0 adds nothing.
  ASSERT_EQ(faults.size(), 6u);
  EXPECT_NE(faults[0].find("a note handle (note 2) where a database handle was due"),
            std::string::npos);
  EXPECT_NE(faults[1].find("stale handle: the note 2 was already released by OcNoteClose"),
            std::string::npos);
  EXPECT_NE(faults[2].find("the cluster memory is not locked"), std::string::npos);
  EXPECT_NE(faults[3].find("where a memory handle was due"), std::string::npos);
  // Leaks are listed in the order of the handle table.
  EXPECT_NE(faults[4].find("database mail\\jdoe.oxf 0x"), std::string::npos);
  EXPECT_NE(faults[4].find("not closed"), std::string::npos);
  EXPECT_NE(faults[5].find("cluster memory 0x"), std::string::npos);
  EXPECT_NE(faults[5].find("not freed"), std::string::npos);
  // The handles are still valid after being reported, and must be released, or the empty list
  // below could mean only that leaks are not repeated.
  OcMemFree(list);
  OcDbClose(db);
  EXPECT_EQ(Check().size(), 0u);  // each leak is reported once
}

TEST_F(Client, LookupResults) {
  // Lists are packed: entries are parted by a zero byte and the count is passed beside them. They
  // must stay character arrays or literals, since copying them as a C string would stop after the
  // first entry.
  const char items[] = "MailServer\0MailFile";
  const char names[] = "Jane Doe/Acme\0twin\0Nobody";
  OcMemHandle h = 0;
  ASSERT_EQ(OcDirectoryLookup("mail01/acme", 0, 1, "$Users", 3, names, 2, items, &h), 0);
  const void* lookup = OcMemLock(h);
  ASSERT_NE(lookup, nullptr);
  uint16_t matches = 0;
  const void* jane = OcLookupNextName(lookup, nullptr, &matches);
  ASSERT_NE(jane, nullptr);
  EXPECT_EQ(matches, 1);
  const void* match = OcLookupNextMatch(lookup, jane, nullptr);
  ASSERT_NE(match, nullptr);
  // Passing the last match back ends the walk with null.
  EXPECT_EQ(OcLookupNextMatch(lookup, jane, match), nullptr);
  char text[257];
  EXPECT_EQ(OcLookupItemText(match, 0, 0, text, sizeof text), 0);
  EXPECT_STREQ(text, "Mail01/Acme");
  EXPECT_EQ(OcLookupItemText(match, 1, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "second");
  // MailFile has two values, so index 2 is the first past the end.
  EXPECT_EQ(OcLookupItemText(match, 1, 2, text, sizeof text), OC_SIM_ERR_ITEM_NOT_FOUND);
  // The buffer gets as much as fits, "mail" and a terminator, yet the status is an error. Callers
  // must look at the status and not only at the text.
  EXPECT_EQ(OcLookupItemText(match, 1, 0, text, 5), OC_SIM_ERR_BUFFER);
  EXPECT_STREQ(text, "mail");
  // Names are walked by passing the previous one back. "twin" fits the user Twin and, through its
  // alias, the user Other; both are matches of the one name asked for.
  const void* twin = OcLookupNextName(lookup, jane, &matches);
  EXPECT_EQ(matches, 2);  // by name and by alias
  const void* first = OcLookupNextMatch(lookup, twin, nullptr);
  const void* second = OcLookupNextMatch(lookup, twin, first);
  ASSERT_NE(second, nullptr);
  // The second match is Other, which has no items: a match can be found and still lack the item
  // asked for.
  EXPECT_EQ(OcLookupItemText(second, 1, 0, text, sizeof text), OC_SIM_ERR_ITEM_NOT_FOUND);
  // A name without matches keeps its turn with a count of 0. The walk ends only after the last
  // name that was asked for.
  const void* nobody = OcLookupNextName(lookup, twin, &matches);
  EXPECT_EQ(matches, 0);
  EXPECT_EQ(OcLookupNextMatch(lookup, nobody, nullptr), nullptr);
  EXPECT_EQ(OcLookupNextName(lookup, nobody, &matches), nullptr);
  OcMemUnlock(h);
  // The match points into the locked result and is valid only while the lock lasts. The call after
  // the unlock is refused and leaves the one fault that Check() collects below.
  EXPECT_EQ(OcLookupItemText(match, 0, 0, text, sizeof text), OC_SIM_ERR_INVALID_HANDLE);
  OcMemFree(h);
  auto faults = Check();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("which is not locked"), std::string::npos);
  EXPECT_EQ(OcDirectoryLookup("Nowhere", 0, 1, "$Users", 1, names, 2, items, &h),
            OC_SIM_ERR_SERVER_NOT_FOUND);
}

TEST_F(Client, ClusterListsHandOutEntriesWithoutTerminators) {
  OcMemHandle h = 0;
  ASSERT_EQ(OcClusterMates("Mail01/Acme", 0, &h), 0);
  const void* list = OcMemLock(h);
  ASSERT_EQ(OcListCount(list, 0), 4);
  // The lengths and first letters of the entries in the world's order. The last is empty and still
  // counts as an entry.
  const size_t lengths[] = {1, 256, 300, 0};
  const char first[] = {'A', 'x', 'y', 0};
  for (uint16_t i = 0; i < 4; ++i) {
    const char* t = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(OcListEntry(list, 0, i, &t, &len), 0);
    EXPECT_EQ(len, lengths[i]);
    // The empty entry has no first character to compare.
    if (len) EXPECT_EQ(t[0], first[i]);
    // Shows that the text of an entry must be read by its length: the byte after the 256 x's is
    // the first y of the next entry, not a terminator.
    if (i == 1) EXPECT_EQ(t[len], 'y');  // the next entry follows at once
  }
  const char* t;
  uint16_t len;
  // Four entries have the indexes 0 to 3, so the count itself is already out of range.
  EXPECT_EQ(OcListEntry(list, 0, 4, &t, &len), OC_SIM_ERR_INDEX);
  OcMemUnlock(h);
  OcMemFree(h);
  // A server that exists without a cluster and a server that does not exist give different errors.
  EXPECT_EQ(OcClusterMates("Lonely/Acme", 0, &h), OC_SIM_ERR_NOT_CLUSTERED);
  EXPECT_EQ(OcClusterMates("Nowhere", 0, &h), OC_SIM_ERR_SERVER_NOT_FOUND);
}

// What the tests keep of one search callback: which note it was and the flags it came with.
struct Visit {
  uint32_t id;
  uint8_t flags;
};

// Appends each note to the vector passed as context. It returns 0 below 99 visits, far more than
// the notes in this world can bring.
OcStatus OC_CALL Collect(void* context, const OcSearchMatch* match, const void*) {
  auto* visits = static_cast<std::vector<Visit>*>(context);
  visits->push_back({match->noteId, match->resultFlags});
  return visits->size() == 99 ? 1 : 0;
}

TEST_F(Client, FormulaAndSearch) {
  const char formula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";
  ASSERT_EQ(strlen(formula), 38u);
  OcMemHandle f = 0;
  uint16_t a, b, c, d, e, g;
  // A length of 37 cuts off the closing quote. The call goes by the length passed, not by the
  // terminator, and refuses the incomplete text.
  EXPECT_EQ(OcFormulaCompile(nullptr, 0, formula, 37, &f, &a, &b, &c, &d, &e, &g),
            OC_SIM_ERR_FORMULA);
  // A formula other than the expected one is refused too, even a short and plausible one.
  EXPECT_EQ(OcFormulaCompile(nullptr, 0, "@True", 5, &f, &a, &b, &c, &d, &e, &g),
            OC_SIM_ERR_FORMULA);
  ASSERT_EQ(OcFormulaCompile(nullptr, 0, formula, 38, &f, &a, &b, &c, &d, &e, &g), 0);
  OcDbHandle db = Open("mail\\jdoe.oxf");
  std::vector<Visit> visits;
  // The mask 0x0400 is class 1024, which notes 2 to 5 have. All four reach the callback whether
  // the formula fits or not; the flags carry the answer, so a callback must not take a visit for a
  // match.
  ASSERT_EQ(OcDbSearch(db, f, nullptr, 2, 0x0400, nullptr, Collect, &visits, nullptr), 0);
  ASSERT_EQ(visits.size(), 4u);  // note 1 is of another class
  EXPECT_EQ(visits[0].id, 2u);
  EXPECT_EQ(visits[0].flags, 1);  // the title matches ignoring case
  // Note 3 has another title, so the formula does not fit.
  EXPECT_EQ(visits[1].flags, 0);
  EXPECT_EQ(visits[2].flags, 0);  // forced clear
  // Taken from the scenario, though note 5 has no title at all. 129 is 0x81: the lowest bit is set
  // together with another, so code that compares the flags with 1 instead of testing the bit would
  // miss it.
  EXPECT_EQ(visits[3].flags, 129);
  OcNoteHandle note = 0;
  ASSERT_EQ(OcNoteOpen(db, 2, 0, &note), 0);
  char text[128];
  // Item names ignore case, and the result is the length of the text.
  EXPECT_EQ(OcNoteItemText(note, "$TEMPLATEBUILD", text, sizeof text), 5);
  EXPECT_STREQ(text, "9.0.1");
  // Items keep their type. The date has no text, so the length is 0 and the buffer is emptied; the
  // version below is text and gives no time.
  EXPECT_EQ(OcNoteItemText(note, "$TemplateBuildDate", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  OcTimeDate t;
  EXPECT_EQ(OcNoteItemTime(note, "$TemplateBuild", &t), 0);
  ASSERT_NE(OcNoteItemTime(note, "$TemplateBuildDate", &t), 0);
  char date[81];
  // The pointer for the length may be null when the caller does not want it.
  OcTimeToText(nullptr, nullptr, &t, date, sizeof date, nullptr);
  EXPECT_STREQ(date, "14.03.2025 09:30:00");
  OcNoteClose(note);
  // Note 3 exists, as the search has shown. The fault's "arg" names its id and puts 549 in place
  // of success, while note 42 fails because the world has no such note.
  EXPECT_EQ(OcNoteOpen(db, 3, 0, &note), 549);  // a scenario fault
  EXPECT_EQ(OcNoteOpen(db, 42, 0, &note), OC_SIM_ERR_NOT_FOUND);
  OcMemFree(f);
  OcDbClose(db);
}

TEST_F(Client, FaultsByArgumentNthAndFill) {
  // "flaky.oxf" does not exist: the first call reports that, the second the fault.
  OcDbHandle db = 0;
  std::string flaky = kData + "\\flaky.oxf";
  EXPECT_EQ(OcDbOpen(flaky.c_str(), &db), OC_SIM_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(OcDbOpen(flaky.c_str(), &db), 777);
  // The fault has "nth" 2 and strikes on that call alone; the third falls back to the plain
  // answer.
  EXPECT_EQ(OcDbOpen(flaky.c_str(), &db), OC_SIM_ERR_FILE_NOT_FOUND);
  char path[257];
  // With "fill" the call reports the failure but writes its output as well, so a caller that
  // checks only the buffer would take this for success.
  EXPECT_EQ(OcNetworkPath(nullptr, "Filled/Acme", "mail\\x.oxf", path), 1025);
  EXPECT_STREQ(path, "Filled/Acme!!mail\\x.oxf");  // filled all the same
  // The 260 characters of the file alone exceed the 257 of the buffer. The old text is cleared,
  // not left standing or cut.
  EXPECT_EQ(OcNetworkPath(nullptr, "Mail01/Acme", std::string(260, 'f').c_str(), path),
            OC_SIM_ERR_BUFFER);
  EXPECT_STREQ(path, "");
}

// A survey of three calls whose result tells how far it came: 1 when the variable is missing, 2
// when the open fails, 725 when it ran through. The test reads these from the results of
// SimDeliver.
OcStatus OC_CALL Surveying(OcNotificationRecord* record) {
  EXPECT_EQ(record->id, 63);
  EXPECT_STREQ(static_cast<const char*>(record->args[0]), "cache.oxw");
  char server[257];
  if (!OcConfigVariable("MailServer", server, sizeof server)) return 1;
  OcDbHandle db = 0;
  if (OcDbOpen("mail\\jdoe.oxf", &db) != 0) return 2;
  OcDbClose(db);
  return 725;
}

TEST_F(Client, FailCallCountsOnlyTheCallsOfASurvey) {
  uint16_t id = 0;
  OcRegistration reg = 0;
  ASSERT_EQ(OcCreateExtensionId(&id), 0);
  // The id is the issued one plus 7, so the registration is refused and leaves a fault, which the
  // next line collects to keep it from failing TearDown.
  EXPECT_EQ(OcRegisterHandler(63, 2, Surveying, uint16_t(id + 7), &reg), OC_SIM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Check().size(), 1u);  // an id the client did not issue
  ASSERT_EQ(OcRegisterHandler(63, 2, Surveying, id, &reg), 0);
  char server[257];
  OcConfigVariable("MailServer", server, sizeof server);  // outside a delivery: not counted
  // Makes the second call of the surveys fail with 4321, whichever operation that turns out to be.
  SimSetFailCall(2, 4321);
  OcStatus results[4];
  // The return value is the number of handlers called; only event 63 has one here.
  EXPECT_EQ(SimDeliver(73, nullptr, results, 4), 0u);  // nobody listens
  ASSERT_EQ(SimDeliver(63, "cache.oxw", results, 4), 1u);
  EXPECT_EQ(results[0], 2);  // the open, call 2, failed
  // The variable was read, then the open failed, so the close was never made.
  EXPECT_EQ(SimSurveyCalls(), 2u);
  std::string report;
  EXPECT_EQ(
      SimFailCallFired([](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &report),
      1);
  EXPECT_EQ(report, "call 2 of the surveys failed: OcDbOpen(mail\\jdoe.oxf)");
  // The chosen call has passed, so the same survey now runs through.
  ASSERT_EQ(SimDeliver(63, "cache.oxw", results, 4), 1u);
  EXPECT_EQ(results[0], 725);
  EXPECT_EQ(SimSurveyCalls(), 5u);  // open and close of the first, three of the second
  // Deliveries are counted, including the one for event 73 that reached no handler.
  EXPECT_EQ(SimSurveys(), 3u);
  // The open that was made to fail counts as a call as well. An operation the simulator does not
  // know gives -1, not 0, so a misspelt name cannot pass for one that was not called.
  EXPECT_EQ(SimCalls("OcDbOpen"), 2);
  EXPECT_EQ(SimCalls("OcNoSuchThing"), -1);
}

OcStatus OC_CALL NoHandler(OcNotificationRecord*) { return 0; }

// Every fixed argument: the calls with the right values raise nothing, and
// each call with one value changed raises exactly the fault that names it.
TEST_F(Client, FixedArguments) {
  // Undoes the setting of SetUp, since this test is about the check itself.
  SimCheckArguments(1);
  const char formula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";
  // Larger than every capacity passed below, the wrong ones included, so a wrong capacity does not
  // put a write outside the array.
  char text[300];
  uint16_t u16 = 0, o[6];
  uint32_t u32 = 0;
  OcRegistration reg = 0;
  OcMemHandle h = 0;
  OcTimeDate now;
  OcCurrentTime(&now);
  uint16_t ext = 0;
  ASSERT_EQ(OcCreateExtensionId(&ext), 0);
  OcDbHandle dir = Open(kData);
  OcDbHandle db = Open("mail\\jdoe.oxf");
  OcMemHandle formulaHandle = 0;
  ASSERT_EQ(OcFormulaCompile(nullptr, 0, formula, 38, &formulaHandle, o, o, o, o, o, o), 0);
  OcNoteHandle note = 0;
  ASSERT_EQ(OcNoteOpen(db, 2, 0, &note), 0);
  OcMemHandle lookupHandle = 0;
  ASSERT_EQ(OcDirectoryLookup("Mail01/Acme", 0, 1, "$Users", 1, "Jane Doe/Acme", 2,
                              "MailServer\0MailFile", &lookupHandle),
            0);
  // The result stays locked until the end, because the cases below pass on pointers into it. The
  // same holds for the list.
  const void* lookup = OcMemLock(lookupHandle);
  const void* name = OcLookupNextName(lookup, nullptr, &u16);
  const void* match = OcLookupNextMatch(lookup, name, nullptr);
  ASSERT_NE(match, nullptr);
  OcMemHandle listHandle = 0;
  ASSERT_EQ(OcClusterMates("Mail01/Acme", 0, &listHandle), 0);
  const void* list = OcMemLock(listHandle);
  // The check reports the handles held here as leaks (once each); only the
  // other faults count.
  auto faults = [] {
    std::vector<std::string> out;
    for (auto& f : Check())
      if (f.find(" not closed") == std::string::npos && f.find(" not freed") == std::string::npos)
        out.push_back(f);
    return out;
  };
  // All calls so far had the right values. This also uses up the single leak report of each handle
  // held here.
  ASSERT_EQ(faults(), std::vector<std::string>());

  OcReplicaId id = {{0x0047C0DE, 0x85257A2B}};
  const char* t = nullptr;
  // Lets a case change one argument of the search while the database, formula and callback stay
  // right.
  auto search = [&](const char* view, uint16_t option, uint16_t mask, const OcTimeDate* since,
                    OcTimeDate* until) {
    std::vector<Visit> visits;
    OcDbSearch(db, formulaHandle, view, option, mask, since, Collect, &visits, until);
  };
  // The fault text expected, and the call that must raise it. std::function holds the lambdas,
  // which use the handles and buffers above by reference.
  struct Case {
    const char* fault;
    std::function<void()> call;
  };
  // The checks follow the extension's own use of the client, so a value another test passes freely
  // can be wrong here. The option of a registration depends on the event: 2 for 63, but 1 for 73
  // and 69. 0xC103 is 0x0103, or 259, with the two top bits set, so a status must have them
  // removed before its text is asked for.
  const Case cases[] = {
      {"OcRegisterHandler: argument option is 1, expected 2",
       [&] { OcRegisterHandler(63, 1, NoHandler, ext, &reg); }},
      {"OcRegisterHandler: argument option is 2, expected 1",
       [&] { OcRegisterHandler(73, 2, NoHandler, ext, &reg); }},
      {"OcRegisterHandler: argument option is 0, expected 1",
       [&] { OcRegisterHandler(69, 0, NoHandler, ext, &reg); }},
      {"OcErrorText: argument reserved is a pointer, expected null",
       [&] { OcErrorText(text, 259, text, 256); }},
      {"OcErrorText: argument capacity is 255, expected 256",
       [&] { OcErrorText(nullptr, 259, text, 255); }},
      {"OcErrorText: argument code is 0xC103, expected 0x0103",
       [&] { OcErrorText(nullptr, 0xC103, text, 256); }},
      {"OcConfigVariable: argument capacity is 256, expected 257",
       [&] { OcConfigVariable("MailServer", text, 256); }},
      {"OcDbFindByReplica: argument capacity is 257, expected 256",
       [&] { OcDbFindByReplica(dir, &id, text, 257); }},
      {"OcReplicationHistory: argument option is 1, expected 2",
       [&] { OcReplicationHistory(dir, 1, &h, &u32); }},
      {"OcDirectoryLookup: argument flags is 1, expected 0",
       [&] {
         // The server is unknown, so the lookup fails and leaves no memory to free, yet the wrong
         // argument is still reported.
         OcDirectoryLookup("Nowhere", 1, 1, "$Users", 1, "x", 2, "MailServer\0MailFile", &h);
       }},
      {"OcDirectoryLookup: argument namespaceCount is 2, expected 1",
       [&] {
         // The list has a second name too, but only the count is reported: one mistake, one fault.
         OcDirectoryLookup("Nowhere", 0, 2, "$Users\0$Groups", 1, "x", 2, "MailServer\0MailFile",
                           &h);
       }},
      {"OcDirectoryLookup: argument namespaces is \"$users\", expected \"$Users\"",
       [&] {
         OcDirectoryLookup("Nowhere", 0, 1, "$users", 1, "x", 2, "MailServer\0MailFile", &h);
       }},
      {"OcDirectoryLookup: argument nameCount is 2, expected 1",
       [&] {
         OcDirectoryLookup("Nowhere", 0, 1, "$Users", 2, "x\0y", 2, "MailServer\0MailFile", &h);
       }},
      {"OcDirectoryLookup: argument itemCount is 1, expected 2",
       [&] {
         OcDirectoryLookup("Nowhere", 0, 1, "$Users", 1, "x", 1, "MailServer\0MailFile", &h);
       }},
      {"OcDirectoryLookup: argument items is \"MailFile\" \"MailServer\", expected \"MailServer\" "
       "\"MailFile\"",
       [&] {
         // The order of the items is fixed as well, because results are later asked for by their
         // index in this list.
         OcDirectoryLookup("Nowhere", 0, 1, "$Users", 1, "x", 2, "MailFile\0MailServer", &h);
       }},
      {"OcDirectoryLookup: argument items is null, expected \"MailServer\" \"MailFile\"",
       [&] { OcDirectoryLookup("Nowhere", 0, 1, "$Users", 1, "x", 2, nullptr, &h); }},
      {"OcLookupNextName: argument previousName is a pointer, expected null",
       [&] { OcLookupNextName(lookup, name, &u16); }},
      {"OcLookupNextMatch: argument previousMatch is a pointer, expected null",
       [&] { OcLookupNextMatch(lookup, name, match); }},
      {"OcLookupItemText: argument value is 1, expected 0",
       [&] { OcLookupItemText(match, 1, 1, text, 257); }},
      {"OcLookupItemText: argument capacity is 256, expected 257",
       [&] { OcLookupItemText(match, 0, 0, text, 256); }},
      {"OcNetworkPath: argument port is a pointer, expected null",
       [&] { OcNetworkPath("TCPIP", "Mail01/Acme", "mail\\jdoe.oxf", text); }},
      {"OcFormulaCompile: argument reserved is a pointer, expected null",
       [&] {
         // A wrong reserved argument is reported but does not stop the call. It still yields a
         // formula, which must be freed.
         OcFormulaCompile("", 0, formula, 38, &h, o, o, o, o, o, o);
         OcMemFree(h);
       }},
      {"OcFormulaCompile: argument reservedLength is 1, expected 0",
       [&] {
         OcFormulaCompile(nullptr, 1, formula, 38, &h, o, o, o, o, o, o);
         OcMemFree(h);
       }},
      {"OcFormulaCompile: argument textLength is 39, expected 38",
       [&] { OcFormulaCompile(nullptr, 0, formula, 39, &h, o, o, o, o, o, o); }},
      {"OcDbSearch: argument viewTitle is a pointer, expected null",
       [&] { search("($All)", 2, 0x0400, nullptr, nullptr); }},
      {"OcDbSearch: argument option is 0, expected 2",
       [&] { search(nullptr, 0, 0x0400, nullptr, nullptr); }},
      {"OcDbSearch: argument noteClassMask is 0x0401, expected 0x0400",
       [&] { search(nullptr, 2, 0x0401, nullptr, nullptr); }},
      {"OcDbSearch: argument since is a pointer, expected null",
       [&] { search(nullptr, 2, 0x0400, &now, nullptr); }},
      {"OcDbSearch: argument outUntil is a pointer, expected null",
       [&] {
         OcTimeDate until;
         search(nullptr, 2, 0x0400, nullptr, &until);
       }},
      {"OcNoteOpen: argument option is 1, expected 0",
       [&] {
         // There is no note 42, so nothing is opened that would need closing.
         OcNoteHandle none;
         OcNoteOpen(db, 42, 1, &none);
       }},
      {"OcNoteItemText: argument capacity is 81, expected 128",
       [&] { OcNoteItemText(note, "$Title", text, 81); }},
      {"OcTimeToText: argument reserved1 is a pointer, expected null",
       [&] { OcTimeToText(text, nullptr, &now, text, 81, &u16); }},
      {"OcTimeToText: argument reserved2 is a pointer, expected null",
       [&] { OcTimeToText(nullptr, text, &now, text, 81, &u16); }},
      {"OcTimeToText: argument capacity is 128, expected 81",
       [&] { OcTimeToText(nullptr, nullptr, &now, text, 128, &u16); }},
      {"OcClusterMates: argument option is 1, expected 0",
       [&] { OcClusterMates("Nowhere", 1, &h); }},
      {"OcListCount: argument option is 1, expected 0", [&] { OcListCount(list, 1); }},
      {"OcListEntry: argument option is 1, expected 0", [&] { OcListEntry(list, 1, 0, &t, &u16); }},
  };
  for (const Case& c : cases) {
    c.call();
    // Compares the whole list, so a missing fault and an additional one both fail. Reading the
    // list also clears it for the next case.
    EXPECT_EQ(faults(), std::vector<std::string>{c.fault});
  }
  // Unlocked before being freed, and the note closed before its database; a slip here would be a
  // fault in TearDown.
  OcMemUnlock(listHandle);
  OcMemFree(listHandle);
  OcMemUnlock(lookupHandle);
  OcMemFree(lookupHandle);
  OcNoteClose(note);
  OcMemFree(formulaHandle);
  OcDbClose(db);
  OcDbClose(dir);
}

TEST(ClientConfigure, RefusesABadScenario) {
  SimPaths paths{"/w", "/w/data", "/w/data", "/w/program"};
  char error[512];
  // The message must name the file, the place in the JSON, what was expected and what was found,
  // so that the writer of a scenario can find the spot.
  const char bad[] = R"({"clock": {"start": "yesterday"}})";
  EXPECT_EQ(SimConfigure(bad, sizeof bad - 1, "bad.json", &paths, error, sizeof error), 0);
  EXPECT_STREQ(error, "bad.json: $.clock.start: expected a date and time \"YYYY-MM-DDTHH:MM:SS\", "
                      "found \"yesterday\"");
}

// A fault's argument names the world's folders by the same tokens as the
// script's paths, each expanded without its trailing separator.
TEST(ClientConfigure, FaultArgumentsNameEveryFolder) {
  // The folders end in a backslash, in nothing and in a slash, to cover each way a separator can
  // trail. The fixture leaves out the fifth folder, the one for <system>.
  SimPaths paths{"/w", "/w/data\\", "/w/data", "/w/program", "/w/system/"};
  const std::pair<const char*, const char*> cases[] = {
      {"<data>", "/w/data\\x.oxf"},
      {"<program>", "/w/program\\x.oxf"},
      {"<work>", "/w\\x.oxf"},
      {"<system>", "/w/system\\x.oxf"},
  };
  for (auto& [token, path] : cases) {
    // The raw string holds two backslashes, which JSON reads as one. With <system> set to
    // "/w/system/", the argument becomes /w/system\x.oxf, with a single separator.
    std::string text = std::string(R"({"faults": [{"op": "OcDbOpen", "arg": ")") + token +
                       R"(\\x.oxf", "status": 777}]})";
    char error[512] = {0};
    ASSERT_EQ(SimConfigure(text.data(), text.size(), "tokens.json", &paths, error, sizeof error), 1)
        << error;
    OcDbHandle db = 0;
    // Status 777 can come only from the fault, so it proves that the expanded argument equals the
    // path passed. An argument that did not match would give another status.
    EXPECT_EQ(OcDbOpen(path, &db), 777) << token;
  }
}

}  // namespace
