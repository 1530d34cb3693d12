// The one process-wide record that holds all of the extension's state.
//
// It is zero when the library is loaded (static storage) and nothing fills it
// from disk. Fields that several client threads touch at once are read and
// written through the platform's atomic operations; see notifications.cpp for
// how the paths and the window start are published.
#ifndef KOLVANE1_STATE_EXTENSION_STATE_H
#define KOLVANE1_STATE_EXTENSION_STATE_H

#include <stdint.h>
#include <string.h>

#include "client/host_interface.h"
#include "platform/platform.h"

#define KV_PATH_CAPACITY 261

// How many different unhandled notification numbers are logged: a client
// that sends more has a reason of its own, and the log says enough by then.
#define KV_UNHANDLED_SLOTS 8

struct ExtensionState {
  PlatformHandle logMutex;
  char hostProcessName[KV_PATH_CAPACITY];
  PlatformHandle presenceEvent;
  uint16_t extensionId;
  OcRegistration pathRegistration;
  OcRegistration armRegistration;
  OcRegistration terminateRegistration;
  char dataDirectory[KV_PATH_CAPACITY];
  char logPath[KV_PATH_CAPACITY];
  char statusFilePath[KV_PATH_CAPACITY];
  volatile int32_t terminating;
  volatile int32_t armed;
  volatile int32_t cacheFileSeen;
  volatile int32_t surveyBusy;
  // TimeDate values kept as one 64-bit word each so that a reader on another
  // thread never sees half of an update.
  alignas(8) volatile uint64_t windowStart;
  alignas(8) volatile uint64_t lastFailure;
  // Publication of the paths: 0 not fixed, 1 being fixed by one thread,
  // 2 fixed and read-only from then on.
  volatile int32_t pathsState;
  // 1 while some thread is inside RunSurvey. surveyBusy alone cannot tell:
  // a new window releases it while a survey begun late in the old window may
  // still be running.
  volatile int32_t surveyRunning;
  // 1 while one thread opens a new window; the others leave it to that one.
  volatile int32_t windowResetClaim;
  // The notification numbers that OnNotification was handed and does not
  // handle, each plus one (0: a free slot), set when its one log line is
  // written. Room for KV_UNHANDLED_SLOTS numbers; later ones go unlogged.
  volatile int32_t unhandledSeen[KV_UNHANDLED_SLOTS];
};

#define KV_PATHS_NOT_FIXED 0
#define KV_PATHS_FIXING 1
#define KV_PATHS_FIXED 2

extern ExtensionState g_state;

// Closes the two handles the record holds and zeroes it, as a fresh load of
// the library would find it. Only for tests that start the extension afresh
// in one process: the extension never calls it, since its record starts zero
// and its unload hook closes the handles.
void ResetExtensionState(void);

// A TimeDate is kept in its 64-bit word as its 8 bytes lie in memory, so the
// client's opaque value comes back unchanged.
inline uint64_t TimeDateToWord(OcTimeDate time) {
  uint64_t word;
  memcpy(&word, &time, sizeof word);
  return word;
}

inline OcTimeDate TimeDateFromWord(uint64_t word) {
  OcTimeDate time;
  memcpy(&time, &word, sizeof time);
  return time;
}

// Whole loads and stores of the time stamps, never torn.
inline OcTimeDate KvLoadTime(const volatile uint64_t* field) {
  return TimeDateFromWord(PlatformAtomicLoad64(field));
}

inline void KvStoreTime(volatile uint64_t* field, OcTimeDate time) {
  PlatformAtomicStore64(field, TimeDateToWord(time));
}

#endif  // KOLVANE1_STATE_EXTENSION_STATE_H
