// One client process for the multi-process tests. It carries the extension's
// host, diag and platform code linked in, with a minimal client of its own,
// and is built under the client's image name so that the extension serves it.
//
//   ostracl entry BARRIER RESULT RELEASE DATA_DIR [FAIL63]
//       Waits for BARRIER to exist, calls MainEntryPoint, delivers 73 and a
//       63 for the desktop cache to whatever it registered, writes one line
//       "result=R presence=P registrations=N surveys=S" to RESULT, then holds
//       on until RELEASE exists (so that the presence object is still held
//       while the others decide), and exits. With FAIL63, the client refuses
//       the registration for 63 with that status.
//   ostracl log BARRIER DONE RELEASE DATA_DIR COUNT TAG
//       Calls MainEntryPoint (which creates the log mutex in every process),
//       fixes the paths from DATA_DIR by a notification 73, waits for
//       BARRIER, logs COUNT lines "TAG line I <filler>", writes DONE, and
//       holds on until RELEASE exists.
//
// Every wait gives up after a minute, so a broken run ends instead of hanging.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/host_interface.h"
#include "diag/log.h"
#include "host/entry.h"
#include "host/notifications.h"
#include "state/extension_state.h"
#include "survey/survey.h"

namespace {

char g_dataDirectory[KV_PATH_CAPACITY];
struct Registration {
  uint16_t id;
  OcNotificationHandler handler;
};
std::vector<Registration> g_registrations;
int g_surveys = 0;
OcStatus g_fail63 = 0;

bool Exists(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

bool WaitFor(const char* path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "probe: gave up waiting for %s\n", path);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool WriteText(const char* path, const std::string& text) {
  std::string temporary = std::string(path) + ".tmp";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  fputs(text.c_str(), file);
  fclose(file);
  remove(path);
  return rename(temporary.c_str(), path) == 0;
}

void Deliver(uint16_t id, const char* path) {
  void* args[1] = {const_cast<char*>(path)};
  OcNotificationRecord record{};
  record.id = id;
  record.args = args;
  for (const Registration& registration : g_registrations) {
    if (registration.id == id) registration.handler(&record);
  }
}

int Entry(char** argv) {
  const char* barrier = argv[2];
  const char* result = argv[3];
  const char* release = argv[4];
  snprintf(g_dataDirectory, sizeof g_dataDirectory, "%s", argv[5]);
  if (argv[6] != nullptr) g_fail63 = static_cast<OcStatus>(atoi(argv[6]));
  if (!WaitFor(barrier)) return 3;
  OcStatus status = MainEntryPoint();
  Deliver(OC_NOTIFY_CLIENT_READY, nullptr);
  Deliver(OC_NOTIFY_DATABASE_OPEN, "C:\\Data\\cache.oxw");
  char line[128];
  snprintf(line, sizeof line, "result=%u presence=%d registrations=%u surveys=%d\n",
           static_cast<unsigned>(status), g_state.presenceEvent != nullptr ? 1 : 0,
           static_cast<unsigned>(g_registrations.size()), g_surveys);
  if (!WriteText(result, line)) return 4;
  return WaitFor(release) ? 0 : 3;
}

int Log(char** argv) {
  const char* barrier = argv[2];
  const char* done = argv[3];
  const char* release = argv[4];
  snprintf(g_dataDirectory, sizeof g_dataDirectory, "%s", argv[5]);
  int count = atoi(argv[6]);
  const char* tag = argv[7];
  MainEntryPoint();
  if (g_state.logMutex == nullptr) {
    fprintf(stderr, "probe: no log mutex\n");
    return 5;
  }
  void* args[1] = {nullptr};
  OcNotificationRecord record{};
  record.id = OC_NOTIFY_CLIENT_READY;
  record.args = args;
  OnNotification(&record);
  if (!WaitFor(barrier)) return 3;
  // Each tag's lines have a length of their own, and are longer than a C
  // runtime's file buffer, so that each is written in several pieces and
  // writers that were not serialised would mix their pieces.
  std::string filler(4070 + tag[0] % 8, tag[0]);
  for (int i = 0; i < count; ++i) {
    LogMessage("%s line %d %s", tag, i, filler.c_str());
  }
  if (!WriteText(done, "done\n")) return 4;
  return WaitFor(release) ? 0 : 3;
}

}  // namespace

extern "C" {

OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  *outId = 7;
  return 0;
}

OcStatus OC_CALL OcRegisterHandler(uint16_t notificationId, uint16_t, OcNotificationHandler handler,
                                   uint16_t, OcRegistration* outRegistration) {
  if (notificationId == OC_NOTIFY_DATABASE_OPEN && g_fail63 != 0) {
    *outRegistration = 0;
    return g_fail63;
  }
  g_registrations.push_back({notificationId, handler});
  *outRegistration = static_cast<OcRegistration>(g_registrations.size());
  return 0;
}

void OC_CALL OcDataDirectory(char* buffer) { memcpy(buffer, g_dataDirectory, KV_PATH_CAPACITY); }

uint16_t OC_CALL OcErrorText(const void*, OcStatus, char* buffer, uint16_t) {
  buffer[0] = '\0';
  return 0;
}

void OC_CALL OcCurrentTime(OcTimeDate* outNow) {
  uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  outNow->word[0] = static_cast<uint32_t>(seconds);
  outNow->word[1] = static_cast<uint32_t>(seconds >> 32);
}

int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  int64_t left = static_cast<int64_t>((static_cast<uint64_t>(a->word[1]) << 32) | a->word[0]);
  int64_t right = static_cast<int64_t>((static_cast<uint64_t>(b->word[1]) << 32) | b->word[0]);
  return static_cast<int32_t>(left - right);
}

}  // extern "C"

void RunSurvey(OcTimeDate now) {
  (void)now;
  ++g_surveys;
}

int main(int argc, char** argv) {
  if (argc >= 6 && strcmp(argv[1], "entry") == 0) return Entry(argv);
  if (argc >= 8 && strcmp(argv[1], "log") == 0) return Log(argv);
  fprintf(stderr, "usage: ostracl entry BARRIER RESULT RELEASE DATA_DIR\n"
                  "       ostracl log BARRIER DONE RELEASE DATA_DIR COUNT TAG\n");
  return 2;
}
