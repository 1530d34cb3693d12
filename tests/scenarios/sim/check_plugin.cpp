// A small plug-in that uses the simulated client the way a test needs:
// correctly ("good"), or with one chosen mistake in its handling of client
// handles, in a fixed argument or in the log, so the tests can show that the
// simulator catches each. The mode comes from the client configuration variable SimCheckMode.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "client/host_interface.h"

#if defined(_WIN32)
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
static const char kSep = '\\';
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
static const char kSep = '/';
#endif

namespace {

char g_mode[257];  // the capacity the client insists on
// Empty until the first notification fills it. OnNotification takes the empty first character as
// its cue to set up, and Log writes nothing before then.
char g_data[261];

void Log(const char* message) {
  if (!g_data[0]) return;
  std::string path = std::string(g_data) + kSep + "kolvane1.log";
  // Opened for appending and closed again for each message, so every line is handed over at once
  // and earlier lines are kept.
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  time_t now = time(nullptr);
  struct tm local;
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
  if (strcmp(g_mode, "bad_log_line") == 0)
    fprintf(f, "%s %s\n", stamp, message);  // one blank: the wrong shape
  else fprintf(f, "%s  %s\n", stamp, message);
  fclose(f);
}

bool Mode(const char* m) { return strcmp(g_mode, m) == 0; }

// Ignores its match: Survey needs the search to be made, not its result.
OcStatus OC_CALL Visit(void*, const OcSearchMatch*, const void*) { return 0; }

// A survey in miniature: every kind of handle, opened and given back.
void Survey() {
  char server[257];
  // Without a server name the survey ends before any handle is opened and without writing the
  // status file.
  if (!OcConfigVariable("MailServer", server, sizeof server)) {
    Log("Mail server could not be determined.");
    return;
  }
  // Collected as text and written at the very end, so a failure in any step between still leaves a
  // file with the MailServer line.
  std::string status = "[MailReplication]\nMailServer=" + std::string(server) + "\n";
  OcDbHandle dir = 0, db = 0;
  if (OcDbOpen(g_data, &dir) == 0) {
    // The halves stand in reverse of the written form: a scenario's 85257A2B:0047C0DE has 0047C0DE
    // as word 0.
    OcReplicaId id = {{0x0047C0DE, 0x85257A2B}};
    char local[257];
    if (OcDbFindByReplica(dir, &id, local, 256) == 0 && OcDbOpen(local, &db) == 0) {
      OcMemHandle history = 0;
      uint32_t count = 0;
      if (OcReplicationHistory(db, Mode("history_option") ? 1 : 2, &history, &count) == 0) {
        // Unlocked only if the lock succeeded, but freed either way, because the handle is owned
        // from the moment the call returned 0.
        if (OcMemLock(history)) OcMemUnlock(history);
        OcMemFree(history);
      }
      static const char kFormula[] = "@GetField(\"$Title\") = \"$TemplateBuild\"";
      OcMemHandle formula = 0;
      uint16_t unused[6];
      // The length leaves out the terminator: 38 characters.
      if (OcFormulaCompile(nullptr, 0, kFormula, sizeof kFormula - 1, &formula, &unused[0],
                           &unused[1], &unused[2], &unused[3], &unused[4], &unused[5]) == 0) {
        OcDbSearch(db, formula, nullptr, 2, Mode("search_mask") ? 0 : 0x0400, nullptr, Visit,
                   nullptr, nullptr);
        OcMemFree(formula);
      }
      OcNoteHandle note = 0;
      if (OcNoteOpen(db, 262, 0, &note) == 0) {
        OcNoteClose(note);
        if (Mode("stale_note")) OcNoteClose(note);
      }
      // Closed only inside this branch, where the open succeeded. The "unclosed_db" mode leaves
      // the directory handle open, not this one.
      OcDbClose(db);
    }
    if (!Mode("unclosed_db")) OcDbClose(dir);
  }
  OcMemHandle list = 0;
  if (OcClusterMates(server, 0, &list) == 0) {
    const void* p = OcMemLock(list);
    std::string joined;
    if (p) {
      uint16_t n = OcListCount(p, 0);
      for (uint16_t i = 0; i < n; ++i) {
        const char* text;
        uint16_t len;
        if (OcListEntry(p, 0, i, &text, &len) != 0) break;
        // Entries come without a terminator, so the length must be passed. The separator goes in
        // only once there is text: "A" and "B" give "A;B".
        joined += (joined.empty() ? "" : ";") + std::string(text, len);
      }
      // Mode names are compared whole, so at most one of these mistakes is made in a run.
      if (!Mode("free_locked")) OcMemUnlock(list);
      if (Mode("use_after_unlock")) OcListCount(p, 0);
      if (Mode("unlock_unlocked")) OcMemUnlock(list);
    }
    if (!Mode("leak_memory")) OcMemFree(list);
    if (Mode("double_free")) OcMemFree(list);
    status += "ClusterServers=" + joined + "\n";
    Log(("Cluster servers set to \"" + joined + "\".").c_str());
  }
  FILE* f = fopen((std::string(g_data) + kSep + "kolvane1.ini").c_str(), "w");
  if (f) {
    fputs(status.c_str(), f);
    fclose(f);
  }
}

OcStatus OC_CALL OnNotification(OcNotificationRecord* record) {
  if (!g_data[0]) {
    OcDataDirectory(g_data);
    // Measured before the trim, so the report gives the length as the client delivered it. For
    // "/w/data\" n is 8, the byte at 7 becomes the terminator, and the report recognises the
    // removed backslash by that zero.
    size_t n = strlen(g_data);
    if (n && g_data[n - 1] == '\\') g_data[n - 1] = '\0';
    Log("Ostra is starting.");
    if (Mode("report_dirs")) {
      char program[260];
      OcProgramDirectory(program);
      std::string line = "Data directory has " + std::to_string(n) + " characters" +
                         (n && g_data[n - 1] == '\0' ? ", the last a backslash" : "") +
                         "; program directory " + program + ".";
      Log(line.c_str());
    }
  }
  if (record->id == OC_NOTIFY_DATABASE_OPEN) {
    const char* path = static_cast<const char*>(record->args[0]);
    // Matches the name anywhere in the path, with case; each such open runs a new survey.
    if (path && strstr(path, "cache.oxw")) Survey();
  }
  return 725;
}

OcStatus OC_CALL OnTerminate(OcNotificationRecord*) {
  Log("Ostra is terminating.");
  return 0;
}

}  // namespace

PLUGIN_EXPORT OcStatus OC_CALL MainEntryPoint(void) {
  // Must come before the first use of Mode. "good" equals none of the mode names tested here, so
  // it switches no mistake on.
  if (!OcConfigVariable("SimCheckMode", g_mode, sizeof g_mode)) strcpy(g_mode, "good");
  // As the extension does in a process it does not serve: nothing at all.
  if (Mode("passive")) return 0;
  uint16_t id = 0;
  OcRegistration r;
  OcStatus s = OcCreateExtensionId(&id);
  if (s) return s;
  // The id must exist before this call. This event takes option 2, the other two take 1, and the
  // first failure ends the set-up with its status.
  if ((s = OcRegisterHandler(OC_NOTIFY_DATABASE_OPEN, 2, OnNotification, id, &r))) return s;
  if ((s = OcRegisterHandler(OC_NOTIFY_CLIENT_READY, 1, OnNotification, id, &r))) return s;
  return OcRegisterHandler(OC_NOTIFY_CLIENT_EXIT, 1, OnTerminate, id, &r);
}
