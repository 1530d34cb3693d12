// The simulator's own interface to the client library: the host program
// configures the model, moves the clock, delivers notifications and asks the
// checker what it found. Only plain C types cross this boundary, so the host
// and the library may each carry their own copy of the C++ runtime (as the
// statically linked Windows build does).
#ifndef KOLVANE1_SIM_API_H
#define KOLVANE1_SIM_API_H

#include <stddef.h>
#include <stdint.h>

#include "client/host_interface.h"

#if defined(_WIN32)
#if defined(OC_CLIENT_BUILD)
#define SIM_API __declspec(dllexport)
#else
#define SIM_API __declspec(dllimport)
#endif
#else
#define SIM_API __attribute__((visibility("default")))
#endif

// Status words the simulated client returns for its own failures. Each has a
// built-in error text, which a scenario may replace or remove.
#define OC_SIM_ERR_FILE_NOT_FOUND 259
#define OC_SIM_ERR_NOT_FOUND 1028
#define OC_SIM_ERR_SERVER_NOT_FOUND 1031
#define OC_SIM_ERR_NOT_CLUSTERED 1034
#define OC_SIM_ERR_NO_HISTORY 1035
#define OC_SIM_ERR_INVALID_HANDLE 1201
#define OC_SIM_ERR_BAD_ARGUMENT 1202
#define OC_SIM_ERR_BUFFER 1203
#define OC_SIM_ERR_NO_USER 1204
#define OC_SIM_ERR_NOT_DIRECTORY 1205
#define OC_SIM_ERR_BAD_TIME 1206
#define OC_SIM_ERR_INDEX 1207
#define OC_SIM_ERR_ITEM_NOT_FOUND 1208
#define OC_SIM_ERR_FORMULA 1281
#define OC_SIM_ERR_INJECTED 1999

#ifdef __cplusplus
extern "C" {
#endif

// Where the world lies, as absolute paths in the system's own form.
typedef struct SimPaths {
  const char* work;          // the working folder
  const char* dataReported;  // the data directory text the client reports (may be "")
  const char* dataFolder;    // the data folder itself
  const char* programReported;
  const char* system;  // the system directory (may be null: none)
} SimPaths;

typedef void (*SimTextFn)(void* context, const char* text);

// Builds the model from a scenario (its text and the file name for
// messages). Returns 1; on a bad scenario 0 with the message in `error`.
// Any earlier model, its handles and registrations included, is dropped.
SIM_API int SimConfigure(const char* text, size_t length, const char* name, const SimPaths* paths,
                         char* error, size_t errorCapacity);

// Makes the nth client call (counted from 1) that can fail, among the calls
// made during surveys, fail with `status` (operations without a status fail
// in their own way). 0 turns it off.
SIM_API void SimSetFailCall(uint32_t n, OcStatus status);
// Makes the process end at once, as a kill would, at the nth client call
// (counted as for SimSetFailCall) of the surveys. 0 turns it off.
SIM_API void SimSetKillCall(uint32_t n);
// Whether the fail-call fired; its description goes to `report`.
SIM_API int SimFailCallFired(SimTextFn report, void* context);
// Number of calls that can fail made during surveys so far.
SIM_API uint32_t SimSurveyCalls(void);

// The simulated clock, in seconds after the scenario's clock.start.
SIM_API void SimSetClock(int32_t secondsAfterStart);
SIM_API void SimAdvanceClock(int32_t seconds);
SIM_API int32_t SimClock(void);
// The same in milliseconds: servers' latency moves it on by less than a second.
SIM_API int64_t SimClockMs(void);

// Delivers notification `id` with `path` (may be null) as its first argument
// to every handler registered for it, in registration order, on the calling
// thread. Up to `capacity` handler results go to `results`; returns the
// number of handlers called.
SIM_API uint32_t SimDeliver(uint16_t id, const char* path, OcStatus* results, uint32_t capacity);
// The same, but to the handlers registered for `registeredFor` while the
// record says `id`: a client of another version that hands a handler a
// number it was not registered for.
SIM_API uint32_t SimDeliverVia(uint16_t registeredFor, uint16_t id, const char* path,
                               OcStatus* results, uint32_t capacity);

// Looks for handles the extension still holds (memory not freed, databases
// and notes not closed; each is reported once) and hands every handle fault
// found since the last call to `report`. Returns how many there were.
SIM_API uint32_t SimCheckHandles(const char* when, SimTextFn report, void* context);

// Whether the options, flags, capacities and reserved arguments that the
// extension must pass with one fixed value are checked; a wrong one is a
// handle fault. On unless turned off; tests of the model's own behaviour turn
// it off to call the operations as other callers may.
SIM_API void SimCheckArguments(int on);

// Every client call the extension makes is recorded while tracing is on;
// SimTakeTrace hands the lines recorded since the last take to `report`, in
// the order the calls began, and returns how many there were.
SIM_API void SimTrace(int on);
SIM_API uint32_t SimTakeTrace(SimTextFn report, void* context);

// What survey `index` (from 0, in the order they began) asked of servers and
// how long, in simulated milliseconds, the servers' latency kept the thread
// that delivered its notification. 0 when there is no such survey.
typedef struct SimSurveyFacts {
  uint32_t directoryLookups;
  uint32_t serverDatabaseOpens;
  uint32_t clusterQueries;
  int64_t heldMs;
} SimSurveyFacts;
SIM_API int SimSurveyFactsOf(uint32_t index, SimSurveyFacts* out);

// After a run without a survey: hands the step the extension never got past
// to `report`, as one sentence, and returns 1. 0 when a survey ran.
SIM_API int SimNoSurveyReason(SimTextFn report, void* context);

// Counters: surveys (calls of OcConfigVariable("MailServer")), and calls of
// one operation by its name in host_interface.h (-1 for an unknown name).
SIM_API uint64_t SimSurveys(void);
SIM_API int64_t SimCalls(const char* operation);

#ifdef __cplusplus
}
#endif

#endif  // KOLVANE1_SIM_API_H
