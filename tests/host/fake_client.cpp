/*
 * Plays the client's API and the survey for the host tests. Tests set statuses, texts and the
 * clock in one shared Client, the Oc functions answer from it and record what they were asked, and
 * the tests read those records back. The lists and settings are guarded by its mutex, while the
 * clock and the counters are atomic. Reset also clears the extension state, so it belongs at the
 * start of a test, before other threads run.
 */
#include "fake_client.h"

#include <cstring>

#include "platform/platform.h"
#include "state/extension_state.h"
#include "survey/survey.h"

namespace fake {

Client& client() {
  static Client instance;
  return instance;
}

void Reset() {
  ResetExtensionState();
  Client& c = client();
  c.now = kEpoch;
  c.currentTimeCalls = 0;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.dataDirectory.clear();
  c.dataDirectoryUnterminated = false;
  c.errorTexts.clear();
  c.errorTextCodes.clear();
  c.extensionIdStatus = 0;
  c.registrationStatus.clear();
  c.registrations.clear();
  c.surveyTimes.clear();
  c.surveyFails = false;
  c.surveysRunning = 0;
  c.surveyOverlaps = 0;
  c.surveyCount = 0;
  // Drops the hook, which may refer to locals of a finished test.
  c.duringSurvey = nullptr;
}

// The low half goes in word 0 and the high half in word 1: 0x100000002 gives 2 and 1.
OcTimeDate TimeAt(int64_t seconds) {
  OcTimeDate time;
  uint64_t word = static_cast<uint64_t>(seconds);
  time.word[0] = static_cast<uint32_t>(word);
  time.word[1] = static_cast<uint32_t>(word >> 32);
  return time;
}

int64_t SecondsOf(const OcTimeDate& time) {
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(time.word[1]) << 32) | time.word[0]);
}

}  // namespace fake

extern "C" {

OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  fake::Client& c = fake::client();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.extensionIdStatus != 0) {
    *outId = 0xBEEF;  // garbage the caller must not keep
    return c.extensionIdStatus;
  }
  *outId = 4242;
  return 0;
}

OcStatus OC_CALL OcRegisterHandler(uint16_t notificationId, uint16_t option,
                                   OcNotificationHandler handler, uint16_t extensionId,
                                   OcRegistration* outRegistration) {
  fake::Client& c = fake::client();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto failing = c.registrationStatus.find(notificationId);
  if (failing != c.registrationStatus.end() && failing->second != 0) {
    *outRegistration = 0xDEAD;  // garbage the caller must clear
    return failing->second;
  }
  // Added before the handle is taken from the list's size, so the first handle is 1 and none is 0,
  // which the tests read as not registered.
  c.registrations.push_back({notificationId, option, handler, extensionId});
  *outRegistration = static_cast<OcRegistration>(c.registrations.size());
  return 0;
}

void OC_CALL OcDataDirectory(char* buffer) {
  fake::Client& c = fake::client();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.dataDirectoryUnterminated) {
    // Fills 261 bytes without a NUL, so the caller must bring that much room and end the text
    // itself.
    std::memset(buffer, 'd', 261);
    return;
  }
  std::memcpy(buffer, c.dataDirectory.c_str(), c.dataDirectory.size() + 1);
}

uint16_t OC_CALL OcErrorText(const void*, OcStatus code, char* buffer, uint16_t capacity) {
  fake::Client& c = fake::client();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Recorded before the lookup, so codes without a text are seen too.
  c.errorTextCodes.push_back(code);
  auto text = c.errorTexts.find(code);
  if (text == c.errorTexts.end()) {
    return 0;
  }
  std::strncpy(buffer, text->second.c_str(), capacity - 1u);
  // strncpy adds no NUL when the text fills the space. The capacity must be at least 1.
  buffer[capacity - 1] = '\0';
  return static_cast<uint16_t>(std::strlen(buffer));
}

void OC_CALL OcCurrentTime(OcTimeDate* outNow) {
  fake::Client& c = fake::client();
  c.currentTimeCalls.fetch_add(1, std::memory_order_relaxed);
  *outNow = fake::TimeAt(c.now.load(std::memory_order_relaxed));
}

int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  int64_t difference = fake::SecondsOf(*a) - fake::SecondsOf(*b);
  // Clamped rather than wrapped: 3000000000 seconds apart gives 2147483647.
  if (difference > INT32_MAX) return INT32_MAX;
  if (difference < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(difference);
}

}  // extern "C"

void RunSurvey(OcTimeDate now) {
  fake::Client& c = fake::client();
  // fetch_add returns the count before this call, so anything but 0 means another survey is still
  // running.
  if (c.surveysRunning.fetch_add(1) != 0) {
    c.surveyOverlaps.fetch_add(1);
  }
  bool fails;
  std::function<void(int64_t)> during;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.surveyTimes.push_back(fake::SecondsOf(now));
    fails = c.surveyFails;
    // Copied under the lock but called after it, because a hook that uses the fake client would
    // deadlock on the mutex.
    during = c.duringSurvey;
  }
  c.surveyCount.fetch_add(1);
  if (during) {
    during(fake::SecondsOf(now));
  }
  // A failure records its time first and clears the busy flag last. A survey that succeeds touches
  // neither.
  if (fails) {
    KvStoreTime(&g_state.lastFailure, now);
    PlatformAtomicStore(&g_state.surveyBusy, 0);
  }
  c.surveysRunning.fetch_sub(1);
}
