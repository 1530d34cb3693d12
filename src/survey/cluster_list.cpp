// The servers clustered with the mail server, joined by ";" as
// ClusterServers.
#include <stdlib.h>
#include <string.h>

#include "diag/check_status.h"
#include "diag/line_breaks.h"
#include "diag/log.h"
#include "statusfile/status_file.h"
#include "survey/survey.h"

namespace {

// Room for one entry: 256 characters and a separator (or the terminator).
const size_t kEntrySize = 257;
const size_t kEntryMaxLength = kEntrySize - 1;

// Appends the entries of the locked list to `joined` until the first entry
// that cannot be read.
void JoinEntries(const void* list, uint16_t count, char* joined) {
  size_t used = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const char* text = NULL;
    uint16_t length = 0;
    if (!CheckStatus(OcListEntry(list, 0, i, &text, &length), "Get cluster list item")) {
      return;
    }
    char entry[kEntrySize];
    memset(entry, 0, sizeof entry);
    size_t n = 0;
    // The characters need not be terminated; a longer entry is cut to what
    // the entry buffer holds.
    while (text != NULL && n < length && n < kEntryMaxLength && text[n] != '\0') {
      entry[n] = text[n];
      ++n;
    }
    if (used != 0) {
      joined[used++] = ';';
    }
    memcpy(joined + used, entry, n);
    used += n;
  }
}

}  // namespace

void BuildClusterList(const char* serverName) {
  OcMemHandle list = 0;
  if (!CheckStatus(OcClusterMates(serverName, 0, &list), "Get mail server cluster list")) {
    if (list != 0) {
      OcMemFree(list);
    }
    return;
  }
  const void* locked = OcMemLock(list);
  if (locked == NULL) {
    OcMemFree(list);
    return;
  }
  uint16_t count = OcListCount(locked, 0);
  if (count == 0) {
    OcMemUnlock(list);
    OcMemFree(list);
    return;
  }
  // In size_t: 65535 entries of 257 bytes are more than 16 bits can count.
  size_t size = static_cast<size_t>(count) * kEntrySize + 1;
  char* joined = static_cast<char*>(calloc(size, 1));
  if (joined == NULL) {
    LogMessage("Storage for the list of cluster mates could not be obtained.");
    OcMemUnlock(list);
    OcMemFree(list);
    return;
  }
  JoinEntries(locked, count, joined);
  // The list comes from the server: blank its line breaks here, in the
  // survey's own buffer, since it may be longer than the writer's.
  BlankLineBreaks(joined);
  RecordKey(kKeyClusterServers, joined);
  free(joined);
  OcMemUnlock(list);
  OcMemFree(list);
}
