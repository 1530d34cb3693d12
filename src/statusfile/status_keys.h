// The status file's keys as one table (status_keys.inc), for the survey that
// writes them and for the programs that read them.
#ifndef KOLVANE1_STATUSFILE_STATUS_KEYS_H
#define KOLVANE1_STATUSFILE_STATUS_KEYS_H

#define KV_TEXT 0
#define KV_DIGITS 1

#define KV_RECENT 1u
#define KV_NO_REPLICA 2u
#define KV_FAILED 4u

// kKeyMailServer, kKeyLastReplication, ...: a row's place in the write order.
enum StatusKey {
#define KV_STATUS_KEY(name, words, form, writes, removes) kKey##name,
#include "statusfile/status_keys.inc"
#undef KV_STATUS_KEY
  kStatusKeyCount
};

struct StatusKeyRow {
  const char* name;
  const char* words;
  int form;
  unsigned writes;
  unsigned removes;
};

inline constexpr StatusKeyRow kStatusKeys[kStatusKeyCount] = {
#define KV_STATUS_KEY(name, words, form, writes, removes) {#name, words, form, writes, removes},
#include "statusfile/status_keys.inc"
#undef KV_STATUS_KEY
};

#endif  // KOLVANE1_STATUSFILE_STATUS_KEYS_H
