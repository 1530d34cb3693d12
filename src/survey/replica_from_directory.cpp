// The mail database's replica ID from the mail server: the user's entry in
// the server's directory names the mail server and the mail file, and the
// mail database there carries the replica ID.
#include <string.h>

#include "diag/check_status.h"
#include "diag/log.h"
#include "survey/survey.h"

namespace {

const char kNamespace[] = "$Users";
// Two consecutive NUL-terminated item names; the item count marks the end.
const char kItems[] = "MailServer\0MailFile";
const uint16_t kItemCount = 2;
const uint16_t kItemMailServer = 0;
const uint16_t kItemMailFile = 1;

// Reads the user's mail server into `serverName` and mail file into
// `mailFile` from the locked lookup, when the user has exactly one entry.
void ReadUserEntry(const void* lookup, char* serverName, char* mailFile) {
  uint16_t matches = 0;
  const void* name = OcLookupNextName(lookup, NULL, &matches);
  if (name == NULL || matches != 1) {
    return;
  }
  const void* match = OcLookupNextMatch(lookup, name, NULL);
  if (match == NULL) {
    return;
  }
  if (OcLookupItemText(match, kItemMailServer, 0, serverName, KV_NAME_CAPACITY) != 0) {
    LogMessage("Mail server name could not be validated from server names.oxd.");
  }
  serverName[KV_NAME_CAPACITY - 1] = '\0';
  if (OcLookupItemText(match, kItemMailFile, 0, mailFile, KV_NAME_CAPACITY) != 0) {
    LogMessage("Mail file path on server could not be obtained from server names.oxd.");
  }
  mailFile[KV_NAME_CAPACITY - 1] = '\0';
}

}  // namespace

int ReplicaIdFromDirectory(char* serverName, OcReplicaId* outReplicaId) {
  char userName[KV_NAME_CAPACITY];
  char mailFile[KV_NAME_CAPACITY];
  char networkPath[KV_NAME_CAPACITY];
  memset(userName, 0, sizeof userName);
  memset(mailFile, 0, sizeof mailFile);
  memset(networkPath, 0, sizeof networkPath);

  if (!CheckStatus(OcUserName(userName), "Get user name") || userName[0] == '\0') {
    LogMessage("User name could not be determined.");
    return 0;
  }
  userName[sizeof userName - 1] = '\0';
  // LogMessage blanks the line breaks of what comes from the directory.
  LogMessage("User name is \"%s\".", userName);

  OcMemHandle lookup = 0;
  if (!CheckStatus(
          OcDirectoryLookup(serverName, 0, 1, kNamespace, 1, userName, kItemCount, kItems, &lookup),
          "NAMELookup")) {
    if (lookup != 0) {
      OcMemFree(lookup);
    }
    return 0;
  }
  const void* locked = OcMemLock(lookup);
  if (locked != NULL) {
    ReadUserEntry(locked, serverName, mailFile);
    OcMemUnlock(lookup);
  }
  OcMemFree(lookup);

  if (serverName[0] == '\0' || mailFile[0] == '\0') {
    LogMessage("NAMELookup did not find mail server and mail file path.");
    return 0;
  }

  if (CheckStatus(OcNetworkPath(NULL, serverName, mailFile, networkPath),
                  "Construct server mail file path")) {
    networkPath[sizeof networkPath - 1] = '\0';
    LogMessage("Server mail file path is \"%s\".", networkPath);
  }
  networkPath[sizeof networkPath - 1] = '\0';
  if (networkPath[0] == '\0') {
    return 0;
  }

  OcDbHandle database = 0;
  if (!CheckStatus(OcDbOpen(networkPath, &database), "Server mail file open")) {
    return 0;
  }
  int result = 0;
  OcReplicaInfo info;
  memset(&info, 0, sizeof info);
  if (CheckStatus(OcDbReplicaInfo(database, &info),
                  "Obtain server mail file replica information")) {
    outReplicaId->word[0] = info.id.word[0];
    outReplicaId->word[1] = info.id.word[1];
    result = 1;
    LogMessage("The mail file replica ID was obtained from \"%s\".", networkPath);
  }
  CheckStatus(OcDbClose(database), "Server mail file close");
  return result;
}
