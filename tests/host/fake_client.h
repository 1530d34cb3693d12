// A test double of the client operations the host and diagnostics code
// calls, and of RunSurvey, with knobs for the tests.
#ifndef KOLVANE1_TESTS_HOST_FAKE_CLIENT_H
#define KOLVANE1_TESTS_HOST_FAKE_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/host_interface.h"

namespace fake {

// Seconds of the fake clock. Far from zero, so that the all-zero time stamp
// lies more than twelve hours back.
const int64_t kEpoch = 1700000000;

struct Registration {
  uint16_t notificationId;
  uint16_t option;
  OcNotificationHandler handler;
  uint16_t extensionId;
};

struct Client {
  std::atomic<int64_t> now{kEpoch};
  std::atomic<uint64_t> currentTimeCalls{0};

  std::mutex mutex;  // guards everything below
  std::string dataDirectory;
  bool dataDirectoryUnterminated = false;
  std::map<uint16_t, std::string> errorTexts;
  std::vector<uint16_t> errorTextCodes;
  OcStatus extensionIdStatus = 0;
  std::map<uint16_t, OcStatus> registrationStatus;  // by notification id
  std::vector<Registration> registrations;

  // RunSurvey: each call appends the time it was given and its outcome.
  std::vector<int64_t> surveyTimes;
  bool surveyFails = false;
  std::atomic<int> surveysRunning{0};
  std::atomic<int> surveyOverlaps{0};
  std::atomic<int> surveyCount{0};
  // Called inside RunSurvey, outside the mutex, before it finishes.
  std::function<void(int64_t)> duringSurvey;
};

Client& client();
// Zeroes g_state and the fake: a freshly loaded library and client.
void Reset();

OcTimeDate TimeAt(int64_t seconds);
int64_t SecondsOf(const OcTimeDate& time);

}  // namespace fake

#endif  // KOLVANE1_TESTS_HOST_FAKE_CLIENT_H
