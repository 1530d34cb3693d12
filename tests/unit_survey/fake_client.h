// A fast in-process stand-in for the Ostra client, for the survey's unit
// tests and benchmark: one programmable world, every handle counted so that a
// test can insist that the survey gave back all it took, and a call counter
// that makes the Nth client call fail (the in-process fault loop).
#ifndef KOLVANE1_TESTS_UNIT_SURVEY_FAKE_CLIENT_H
#define KOLVANE1_TESTS_UNIT_SURVEY_FAKE_CLIENT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "host/host_interface.h"

namespace fake {

struct Note {
  uint32_t id = 0;
  uint8_t resultFlags = OC_MATCH_FLAG_MATCHES;
  std::map<std::string, std::string> text;
  bool hasBuildDate = false;
  int64_t buildDate = 0;  // seconds since 1970, UTC
};

struct World {
  std::string dataDirectory;
  std::string programDirectory;
  std::map<std::string, std::string> config;
  std::string user;
  std::map<OcStatus, std::string> errorTexts;
  int64_t now = 1741597200;  // 2025-03-10 09:00:00 UTC

  // The directory on the mail server: entries for the user.
  std::vector<std::map<std::string, std::string>> userEntries;
  std::string serverMailFile;  // network path of the server's mail database
  OcReplicaId serverReplica = {{0, 0}};

  // The local replica.
  bool hasLocalReplica = true;
  std::string localPath = "mail\\jdoe.oxf";
  OcReplicaId localReplica = {{0, 0}};
  std::vector<int64_t> history;  // replication times, most recent first
  std::vector<Note> notes;

  std::vector<std::string> cluster;

  // Fault injection: the Nth client call (counted from 1, every operation)
  // fails in its own way; 0 fails nothing.
  uint64_t failCall = 0;
  OcStatus failStatus = 1025;
  std::string failedOperation;  // set when the fault was injected

  // Counters for the checks.
  uint64_t calls = 0;
  int openDatabases = 0;
  int openNotes = 0;
  int liveMemory = 0;
  int lockedMemory = 0;
  int badHandles = 0;
};

World& TheWorld();
// A fresh world: the typical road, with ostra.ini expected at `programDirectory`.
void Reset();

OcTimeDate Time(int64_t seconds);

}  // namespace fake

#endif  // KOLVANE1_TESTS_UNIT_SURVEY_FAKE_CLIENT_H
