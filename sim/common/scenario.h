// A scenario file read into plain records.
//
// The host program and the client library both read the same file with this
// code: the host to lay down the world, play the script and check the
// expectations; the client library to build its model. Every rule of the
// format is checked here, so a file that passes ParseScenario is one both
// sides accept. The format is described in docs/scenarios.md.
#ifndef KOLVANE1_SIM_SCENARIO_H
#define KOLVANE1_SIM_SCENARIO_H

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace scenario {

// What ParseScenario throws: the message already names the place (file, and
// line and column or the JSON path of the field).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time stamp as the simulated client holds it (see sim_time.h).
using Stamp = int64_t;

struct File {
  std::string dir;   // "program", "system", "data" or "work"
  std::string name;  // relative, '/' separated
  bool directory = false;
  std::string text;
};

struct Item {
  std::string name;
  std::vector<std::string> values;
};

struct User {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<Item> items;
};

struct ReplicaId {
  uint32_t word0 = 0, word1 = 0;
};

struct ServerDatabase {
  std::string path;
  ReplicaId id;
};

struct Server {
  std::string name;
  std::vector<User> users;
  std::vector<ServerDatabase> databases;
  uint32_t latencyMs = 0;  // what each call that goes to this server costs
  bool clustered = false;  // false: the cluster request fails
  std::vector<std::string> cluster;
};

struct NoteItem {
  std::string name;
  bool isTime = false;
  std::string text;
  Stamp time = 0;
};

struct Note {
  uint32_t id = 0;
  uint16_t noteClass = 0;
  std::vector<NoteItem> items;
  int resultFlags = -1;  // -1: as the formula evaluates; else the byte the search delivers
};

struct LocalDatabase {
  std::string path;
  ReplicaId id;
  bool hasHistory = true;  // false: the history request fails
  std::vector<Stamp> history;
  std::vector<Note> notes;
};

struct Fault {
  std::string op;
  bool hasArg = false;
  std::string arg;
  uint16_t status = 0;
  uint32_t nth = 0;   // 0: every matching call
  bool fill = false;  // do the work all the same, then report the status
};

struct Event {
  bool mainEntry = false;  // a call of MainEntryPoint instead of a notification
  bool hasAt = false;
  int32_t at = 0;  // seconds after clock.start
  uint16_t notify = 0;
  uint16_t via = 0;  // the handlers registered for this number get it
  bool pathNull = false;
  bool hasPath = false;
  std::string path;  // folder tokens not yet expanded
  uint32_t threads = 1;
  uint32_t repeat = 1;
  int32_t tick = 0;
};

struct Expect {
  std::optional<std::vector<int64_t>> entryResults;
  std::vector<std::pair<std::string, std::optional<std::string>>> status;
  std::optional<std::vector<std::string>> statusKeys;
  std::optional<std::string> statusText;
  std::optional<bool> noStatusFile;
  std::optional<std::vector<std::string>> log;
  std::vector<std::string> logIncludes;
  std::vector<std::string> logExcludes;
  std::optional<int64_t> surveys;
  std::vector<std::pair<std::string, int64_t>> calls;
  std::optional<std::vector<int64_t>> notifyResults;
};

struct Client {
  bool dataDirEmpty = false;
  std::string dataDir = "data";
  bool dataDirTrailingSeparator = false;
  uint32_t dataDirLength = 0;  // 0: as it comes
  bool programDirEmpty = false;
  std::string programDir = "program";
  bool programDirTrailingSeparator = false;
  std::string systemDir = "system";
  bool hasUser = true;
  std::string user;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::pair<uint16_t, std::optional<std::string>>> errorTexts;
  uint32_t mainEntryCalls = 1;
};

struct Scenario {
  std::string name;  // the file name, for messages
  std::string description;
  std::string generatedBy;  // the program that wrote the file, if one did
  Stamp clockStart = 0;     // the stamp of clock.start
  int32_t tzOffsetMinutes = 0;
  Client client;
  std::vector<File> files;
  std::vector<Server> servers;
  std::vector<LocalDatabase> localDatabases;
  std::vector<Fault> faults;
  std::vector<Event> events;
  bool hasExpect = false;
  Expect expect;
};

// Reads `text` (the contents of the file `name`). Throws Error.
Scenario ParseScenario(const std::string& text, const std::string& name);

// The world's folders as the client reports them, which event paths, fault
// arguments and expected texts may name by token ("<data>", ...).
struct Folders {
  std::string data, program, work, system;
};
// Every folder token, in the order the format's description gives them.
const std::vector<std::string>& FolderTokens();
// `text` with each token replaced by its folder, without a trailing separator.
std::string ExpandFolders(std::string text, const Folders& folders);

// The operations a fault may name, and whether the name is one.
const std::vector<std::string>& FaultOperations();
// Those whose calls an expectation may count: the above, unlock and free.
const std::vector<std::string>& CountedOperations();

}  // namespace scenario

#endif  // KOLVANE1_SIM_SCENARIO_H
