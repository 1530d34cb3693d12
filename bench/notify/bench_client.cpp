// A minimal client for the benchmark, built as a shared library so that the
// extension reaches it through the dynamic linker as it reaches the real
// client's library. Its clock is a real monotonic count of seconds, so both
// sides of the comparison pay for a real clock read.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "client/host_interface.h"

extern "C" {

// Set by the benchmark before the first notification.

OC_IMPORT char g_benchDataDirectory[261];

OC_IMPORT void OC_CALL OcCurrentTime(OcTimeDate* outNow) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seconds = static_cast<uint64_t>(now.tv_sec);
  outNow->word[0] = static_cast<uint32_t>(seconds);
  outNow->word[1] = static_cast<uint32_t>(seconds >> 32);
}

OC_IMPORT int32_t OC_CALL OcTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  int64_t left = static_cast<int64_t>((static_cast<uint64_t>(a->word[1]) << 32) | a->word[0]);
  int64_t right = static_cast<int64_t>((static_cast<uint64_t>(b->word[1]) << 32) | b->word[0]);
  int64_t difference = left - right;
  if (difference > INT32_MAX) return INT32_MAX;
  if (difference < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(difference);
}

OC_IMPORT void OC_CALL OcDataDirectory(char* buffer) {
  memcpy(buffer, g_benchDataDirectory, sizeof g_benchDataDirectory);
}

OC_IMPORT uint16_t OC_CALL OcErrorText(const void*, OcStatus, char* buffer, uint16_t) {
  buffer[0] = '\0';
  return 0;
}

OC_IMPORT OcStatus OC_CALL OcCreateExtensionId(uint16_t* outId) {
  *outId = 1;
  return 0;
}

OC_IMPORT OcStatus OC_CALL OcRegisterHandler(uint16_t, uint16_t, OcNotificationHandler, uint16_t,
                                             OcRegistration* outRegistration) {
  *outRegistration = 1;
  return 0;
}

}  // extern "C"
