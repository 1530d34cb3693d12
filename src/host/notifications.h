// The notification handlers and the schedule of surveys.
#ifndef KOLVANE1_HOST_NOTIFICATIONS_H
#define KOLVANE1_HOST_NOTIFICATIONS_H

#include "client/host_interface.h"

// What OnNotification returns on every path.
#define KV_NOTIFICATION_RESULT 725

// The longest data directory, without one trailing backslash, that leaves
// room for "\kolvane1.log" (the longer of the two file names) and the
// terminator in a path of KV_PATH_CAPACITY bytes. A longer one counts as no
// data directory: a cut path would name some other file. The simulated
// client reads it from here to name that reason.
#define KV_LONGEST_DATA_DIRECTORY 247

// The schedule, in signed seconds.
#define KV_WINDOW_LENGTH 604800
#define KV_START_GRACE 30
#define KV_FAILURE_BACKOFF 43200

#ifdef __cplusplus
extern "C" {
#endif

// Serves notifications 63 (a database is opened; the path is the first
// argument) and 73 (the client is ready). Returns KV_NOTIFICATION_RESULT.
OcStatus OC_CALL OnNotification(OcNotificationRecord* record);

// Serves notification 69 (the client is terminating). Returns 0.
OcStatus OC_CALL OnTerminate(OcNotificationRecord* record);

#ifdef __cplusplus
}
#endif

// 1 when `path` names the desktop cache file: it is "cache.oxw" or contains
// "\cache.oxw", compared after lower-casing. The whole path is judged,
// however long it is.
int NamesCacheFile(const char* path);

#endif  // KOLVANE1_HOST_NOTIFICATIONS_H
