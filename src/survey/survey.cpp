// One survey: the facts about the user's mail database, written key by key
// into the status file.
#include "survey/survey.h"

#include <string.h>

#include "diag/check_status.h"
#include "diag/log.h"
#include "platform/common/format.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "statusfile/status_file.h"

namespace {

// Ages of the last replication, in seconds: under 30 days the local replica
// counts as in use, under 45 days as lately used.
const int32_t kInUseAge = 2592000;
const int32_t kLatelyUsedAge = 3888000;

const uint32_t kHistoryOption = 2;
// The client is given one byte less than the local path buffer holds.
const uint16_t kLocalPathCapacity = KV_NAME_CAPACITY - 1;

// Room for the twelve digits of "%04d%02d%02d%02d%02d" and for whatever the
// client's breakdown holds beyond four-digit years, so nothing is cut.
const size_t kTimeTextSize = 64;

struct Survey {
  OcTimeDate now;
  bool failed;
};

// A failed survey releases its claim so that the scheduler can try again.
// lastFailure is stored first: a thread that claims the survey as soon as
// surveyBusy reads 0 must see the new failure time.
void Fail(Survey* survey) {
  KvStoreTime(&g_state.lastFailure, survey->now);
  PlatformAtomicStore(&g_state.surveyBusy, 0);
  survey->failed = true;
}

// Breaks `stamp` down through the client and renders it as twelve digits.
// False when the client cannot break it down.
bool RenderTime(OcTimeDate stamp, char* out, size_t capacity) {
  OcBrokenDownTime broken;
  memset(&broken, 0, sizeof broken);
  broken.stamp = stamp;
  if (OcTimeBreakdown(&broken) != 0) {
    return false;
  }
  PlatformFormat(out, capacity, "%04d%02d%02d%02d%02d", broken.year, broken.month, broken.day,
                 broken.hour, broken.minute);
  return true;
}

char RecencyCode(int32_t age) {
  if (age < kInUseAge) {
    return '1';
  }
  if (age < kLatelyUsedAge) {
    return '2';
  }
  return '0';
}

// Reads the replication history of the open local replica: sets the recency
// code from its most recent entry and writes LastReplication.
void ReadHistory(Survey* survey, OcDbHandle mailDatabase, char* recency) {
  OcMemHandle history = 0;
  uint32_t count = 0;
  if (!CheckStatus(OcReplicationHistory(mailDatabase, kHistoryOption, &history, &count),
                   "Get replication history")) {
    Fail(survey);
  } else {
    const void* entries = OcMemLock(history);
    if (entries != NULL && count != 0) {
      OcTimeDate last;
      memcpy(&last, entries, sizeof last);
      int32_t age = OcTimeDifference(&survey->now, &last);
      LogMessage("Last replication was %ld seconds ago.", static_cast<long>(age));
      *recency = RecencyCode(age);
      char timeText[kTimeTextSize];
      if (RenderTime(last, timeText, sizeof timeText)) {
        RecordKey(kKeyLastReplication, timeText);
      }
    }
    if (entries != NULL) {
      OcMemUnlock(history);
    }
  }
  if (history != 0) {
    OcMemFree(history);
  }
}

void WriteTemplateKeys(char recency, const TemplateSearchContext* context) {
  if (recency == '0') {
    RecordKey(kKeyTemplateName, NULL);
    RecordKey(kKeyTemplateVersion, "no local replica");
    RecordKey(kKeyTemplateBuildDate, NULL);
    RecordKey(kKeyLastReplication, NULL);
    return;
  }
  if (!context->found) {
    return;
  }
  if (context->templateName[0] != '\0') {
    RecordKey(kKeyTemplateName, context->templateName);
  }
  if (context->templateVersion[0] != '\0') {
    RecordKey(kKeyTemplateVersion, context->templateVersion);
  }
  if (context->buildDate[0] != '\0') {
    RecordKey(kKeyTemplateBuildDate, context->buildDate);
  }
}

}  // namespace

void RunSurvey(OcTimeDate now) {
  // However many keys this survey writes, waiting for other writers' locks
  // costs the client's thread about two seconds at most.
  PlatformStartLockBudget();
  Survey survey;
  survey.now = now;
  survey.failed = false;

  char serverName[KV_NAME_CAPACITY];
  char localPath[KV_NAME_CAPACITY];
  memset(serverName, 0, sizeof serverName);
  memset(localPath, 0, sizeof localPath);
  OcReplicaId replicaId;
  memset(&replicaId, 0, sizeof replicaId);
  char recency = '0';
  TemplateSearchContext context;
  memset(&context, 0, sizeof context);

  if (!OcConfigVariable("MailServer", serverName, KV_NAME_CAPACITY) || serverName[0] == '\0') {
    LogMessage("Mail server could not be determined.");
    return;
  }
  serverName[sizeof serverName - 1] = '\0';
  RecordKey(kKeyMailServer, serverName);

  if (!ReplicaIdFromClientIni(&replicaId) && !ReplicaIdFromDirectory(serverName, &replicaId)) {
    Fail(&survey);
    return;
  }
  LogMessage("Mail file replica ID is %08X:%08X", replicaId.word[1], replicaId.word[0]);

  OcDbHandle directory = 0;
  if (!CheckStatus(OcDbOpen(g_state.dataDirectory, &directory), "Local data directory open")) {
    Fail(&survey);
    return;
  }
  if (!CheckStatus(OcDbFindByReplica(directory, &replicaId, localPath, kLocalPathCapacity),
                   "Find local mail file replica")) {
    // No local replica is a fact, not a failure: the code stays "0".
    memset(localPath, 0, sizeof localPath);
  } else {
    localPath[sizeof localPath - 1] = '\0';
    OcDbHandle mailDatabase = 0;
    if (!CheckStatus(OcDbOpen(localPath, &mailDatabase), "Local mail file open")) {
      Fail(&survey);
    } else {
      ReadHistory(&survey, mailDatabase, &recency);
      if (recency != '0') {
        TemplateBuildSearch(mailDatabase, &context);
      }
      CheckStatus(OcDbClose(mailDatabase), "Local mail file close");
    }
  }
  CheckStatus(OcDbClose(directory), "Local data directory close");
  RecordKey(kKeyLocalMailFile, localPath);
  if (survey.failed) {
    return;
  }

  char code[2] = {recency, '\0'};
  RecordKey(kKeyUsingLocalReplica, code);
  char timeText[kTimeTextSize];
  if (RenderTime(now, timeText, sizeof timeText)) {
    RecordKey(kKeyLastReplicationCheck, timeText);
  }

  BuildClusterList(serverName);
  WriteTemplateKeys(recency, &context);
}
