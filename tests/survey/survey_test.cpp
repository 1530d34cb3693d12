// The whole survey in process, against the simulated client's library: the
// typical road, and every client call failing in turn (the in-process fault
// loop), with the status file checked against the write order after each
// failure, every handle, database and note given back, and the survey's own
// state (its claim and the time of its last failure) looked at directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/sim_api.h"
#include "state/extension_state.h"
#include "statusfile/status_keys.h"
#include "support/support.h"
#include "survey/survey.h"

namespace {

using support::Lines;
using support::ReadWholeFile;

// The table's row of the key `name`; a name the table lacks fails the test.
StatusKeyRow Row(const std::string& name) {
  for (const StatusKeyRow& row : kStatusKeys) {
    if (name == row.name) return row;
  }
  ADD_FAILURE() << name << " is no key of the table";
  return StatusKeyRow{"", "", KV_TEXT, 0, 0};
}

// The typical road: the user's mail file on Mail01/Acme has a local replica
// that replicated three days before the survey, a design note, two cluster
// mates, and ostra.ini in the program folder names the replica.
nlohmann::json TypicalRoad() {
  return nlohmann::json::parse(R"({
    "clock": {"start": "2025-03-10T09:00:00"},
    "client": {"user": "Jane Doe/Acme", "config": {"MailServer": "Mail01/Acme"},
               "error_texts": {"1025": "Server not responding"}},
    "servers": {"Mail01/Acme": {
      "users": [{"name": "Jane Doe/Acme", "items": {"MailServer": "Mail01/Acme", "MailFile": "mail\\jdoe.oxf"}}],
      "databases": [{"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE"}],
      "cluster": ["Mail02/Acme", "Mail03/Acme"]}},
    "local_databases": [{"path": "mail\\jdoe.oxf", "replica_id": "85257A2B:0047C0DE",
      "history": [{"ago": 259200}, {"ago": 600000}],
      "notes": [{"id": 258, "class": 1024, "items": {
        "$Title": "$TemplateBuild", "$TemplateBuildName": "StdMail", "$TemplateBuild": "9.0.1",
        "$TemplateBuildDate": {"time": "2025-06-01T12:00:00"}}}]}]
  })");
}

// The survey runs inside a delivery of notification 63, as it does in the
// client, so that the simulated client counts its calls as a survey's.
OcTimeDate g_surveyTime;

OcStatus OC_CALL SurveyHandler(OcNotificationRecord*) {
  OcCurrentTime(&g_surveyTime);
  RunSurvey(g_surveyTime);
  return 0;
}

void Collect(void* context, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

class Survey : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = support::MakeTempFolder("kolvane1-survey", "/tmp");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(system(("mkdir -p " + root_ + "/data " + root_ + "/program").c_str()), 0);
    std::ofstream ini(root_ + "/program/ostra.ini", std::ios::binary);
    ini << "[Ostra]\r\nNewMailSeqNum=7\r\nNewMailSeqNum85257A2B:0047C0DE=7\r\n";
    ini.close();
    setenv("KOLVANE1_SYSTEM_DIR", (root_ + "/nosystem").c_str(), 1);
    world_ = TypicalRoad();
    Fresh();
  }
  void TearDown() override {
    ResetExtensionState();
    support::RemoveTree(root_);
  }
  // The world of `world_` afresh, an empty data folder, and the paths fixed
  // with the survey claimed, as the notification leaves them for RunSurvey.
  void Fresh() {
    std::string text = world_.dump();
    std::string data = root_ + "/data", program = root_ + "/program";
    SimPaths paths{root_.c_str(), data.c_str(), data.c_str(), program.c_str()};
    char error[512] = "";
    ASSERT_EQ(SimConfigure(text.data(), text.size(), "survey_test", &paths, error, sizeof error), 1)
        << error;
    uint16_t id = 0;
    OcRegistration registration = 0;
    ASSERT_EQ(OcCreateExtensionId(&id), 0);
    ASSERT_EQ(OcRegisterHandler(OC_NOTIFY_DATABASE_OPEN, 2, SurveyHandler, id, &registration), 0);
    remove(StatusPath().c_str());
    remove(LogPath().c_str());
    snprintf(g_state.dataDirectory, sizeof g_state.dataDirectory, "%s", data.c_str());
    snprintf(g_state.logPath, sizeof g_state.logPath, "%s", LogPath().c_str());
    snprintf(g_state.statusFilePath, sizeof g_state.statusFilePath, "%s", StatusPath().c_str());
    g_state.pathsState = KV_PATHS_FIXED;
    g_state.surveyBusy = 1;
    g_state.lastFailure = 0;
  }
  void Deliver() {
    OcStatus result = 0;
    ASSERT_EQ(SimDeliver(OC_NOTIFY_DATABASE_OPEN, "cache.oxw", &result, 1), 1u);
  }
  std::string StatusPath() const { return root_ + "/data/kolvane1.ini"; }
  std::string LogPath() const { return root_ + "/data/kolvane1.log"; }

  // The keys in file order and their values; fails the test on a line that
  // is neither the one section header nor key=value.
  std::vector<std::pair<std::string, std::string>> Keys() {
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::string> lines = Lines(ReadWholeFile(StatusPath()));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        EXPECT_EQ(lines[0], "[MailReplication]");
        continue;
      }
      size_t eq = lines[i].find('=');
      EXPECT_NE(eq, std::string::npos) << lines[i];
      if (eq == std::string::npos) continue;
      keys.emplace_back(lines[i].substr(0, eq), lines[i].substr(eq + 1));
    }
    return keys;
  }
  std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(ReadWholeFile(LogPath()))) {
      EXPECT_GT(line.size(), 17u);
      if (line.size() > 17) messages.push_back(line.substr(17));
    }
    return messages;
  }
  // Every memory handle freed, every database and note closed, no stale or
  // wrong handle and no wrong fixed argument: the simulated client's checker.
  void ExpectEverythingGivenBack() {
    std::vector<std::string> faults;
    SimCheckHandles("after the survey", Collect, &faults);
    EXPECT_EQ(faults, std::vector<std::string>());
  }
  std::string root_;
  nlohmann::json world_;
};

TEST_F(Survey, TypicalRoadWritesEveryKeyInOrder) {
  Deliver();
  ExpectEverythingGivenBack();
  EXPECT_EQ(g_state.surveyBusy, 1);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"MailServer", "Mail01/Acme"},
      {"LastReplication", "202503070900"},
      {"LocalMailFile", "mail\\jdoe.oxf"},
      {"UsingLocalReplica", "1"},
      {"LastReplicationCheck", "202503100900"},
      {"ClusterServers", "Mail02/Acme;Mail03/Acme"},
      {"TemplateName", "StdMail"},
      {"TemplateVersion", "9.0.1"},
      {"TemplateBuildDate", "01.06.2025 12:00:00"}};
  EXPECT_EQ(Keys(), expected);
  std::string ini = "\"" + root_ + "/program\\ostra.ini\"";
  std::vector<std::string> log = {"Mail server set to \"Mail01/Acme\".",
                                  "Ostra.ini path is " + ini + ".",
                                  "The mail file replica ID was obtained from " + ini + ".",
                                  "Mail file replica ID is 85257A2B:0047C0DE",
                                  "Last replication was 259200 seconds ago.",
                                  "Last replication set to 202503070900.",
                                  "Local mail file set to \"mail\\jdoe.oxf\".",
                                  "Using local replica set to 1.",
                                  "Last replication check set to 202503100900.",
                                  "Cluster servers set to \"Mail02/Acme;Mail03/Acme\".",
                                  "Template name set to \"StdMail\".",
                                  "Template version set to \"9.0.1\".",
                                  "Template build date set to \"01.06.2025 12:00:00\"."};
  EXPECT_EQ(LogMessages(), log);
}

// An entry longer than the entry buffer is cut to 256 characters; a list of
// many long entries is written whole.
// Another writer holds the status file's lock (a client stopped in the middle
// of a write): the survey waits for it once, two seconds, and then writes no
// key, each logged, instead of two seconds per key; every survey starts its
// own wait, and one that finds the lock free writes every key.
TEST_F(Survey, AHeldLockCostsEachSurveyOneWait) {
  Deliver();
  ASSERT_EQ(Keys().size(), 9u);
  const std::string before = ReadWholeFile(StatusPath());
  auto held = [&]() {
    int fd = open((StatusPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << "the lock file is missing or taken";
    return fd;
  };
  auto surveyed = [&]() {
    remove(LogPath().c_str());
    g_state.surveyBusy = 1;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Deliver();
    clock_gettime(CLOCK_MONOTONIC, &end);
    return (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  };
  for (int survey = 0; survey < 2; ++survey) {
    int fd = held();
    const double took = surveyed();
    close(fd);
    EXPECT_GE(took, 1.9) << "survey " << survey << " did not wait for the lock";
    EXPECT_LT(took, 3.5) << "survey " << survey << " waited more than once";
    EXPECT_EQ(ReadWholeFile(StatusPath()), before);
    int unwritten = 0;
    for (const std::string& message : LogMessages()) {
      unwritten += message.find("could not be written.") != std::string::npos;
    }
    EXPECT_EQ(unwritten, 9) << "survey " << survey;
  }
  surveyed();
  EXPECT_EQ(Keys().size(), 9u);
  for (const std::string& message : LogMessages()) {
    EXPECT_EQ(message.find("could not be written."), std::string::npos) << message;
  }
}

TEST_F(Survey, ClusterEntriesAreCutAt256AndLongListsKeptWhole) {
  std::string a(256, 'a'), b(300, 'b');
  nlohmann::json& cluster = world_["servers"]["Mail01/Acme"]["cluster"];
  cluster = {a, b, "c"};
  for (int i = 0; i < 200; ++i) cluster.push_back(std::string(256, 'x'));
  Fresh();
  Deliver();
  ExpectEverythingGivenBack();
  std::string expected = a + ";" + b.substr(0, 256) + ";c";
  for (int i = 0; i < 200; ++i) expected += ";" + std::string(256, 'x');
  std::map<std::string, std::string> keys;
  for (auto& kv : Keys()) keys[kv.first] = kv.second;
  EXPECT_EQ(keys["ClusterServers"], expected);
}

// Fails the 1st, 2nd, 3rd, ... client call of the typical survey until a run
// sees no fault. After each: nothing leaked, the keys are in write order,
// and a survey that released surveyBusy wrote at most MailServer and
// LocalMailFile.
TEST_F(Survey, EveryCallFailingInTurnLeavesAnAllowedFile) {
  int faults = 0;
  for (uint64_t n = 1; n < 500; ++n) {
    Fresh();
    SimSetFailCall(uint32_t(n), 1025);
    Deliver();
    std::string failed;
    SimFailCallFired([](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &failed);
    SCOPED_TRACE("call " + std::to_string(n) + " " + failed);
    ExpectEverythingGivenBack();
    std::vector<std::pair<std::string, std::string>> keys = Keys();
    size_t at = 0;
    for (auto& kv : keys) {
      while (at < kStatusKeyCount && kv.first != kStatusKeys[at].name) ++at;
      EXPECT_LT(at, size_t(kStatusKeyCount)) << kv.first << " out of order";
    }
    std::map<std::string, std::string> values(keys.begin(), keys.end());
    if (g_state.surveyBusy == 0) {
      EXPECT_EQ(g_state.lastFailure, TimeDateToWord(g_surveyTime));
      for (auto& kv : keys) {
        EXPECT_TRUE(Row(kv.first).writes & KV_FAILED) << kv.first;
      }
    } else {
      EXPECT_EQ(g_state.lastFailure, 0u);
    }
    if (values.count("UsingLocalReplica") && values["UsingLocalReplica"] == "0") {
      EXPECT_EQ(values["TemplateVersion"], "no local replica");
      for (const StatusKeyRow& row : kStatusKeys) {
        if (row.removes & KV_NO_REPLICA) EXPECT_EQ(values.count(row.name), 0u) << row.name;
      }
    }
    if (values.count("ClusterServers")) {
      const std::string& v = values["ClusterServers"];
      EXPECT_TRUE(v == "" || v == "Mail02/Acme" || v == "Mail02/Acme;Mail03/Acme") << v;
    }
    if (failed.empty()) {
      EXPECT_EQ(keys.size(), size_t(kStatusKeyCount));
      break;
    }
    ++faults;
  }
  EXPECT_GT(faults, 20);
}

}  // namespace
