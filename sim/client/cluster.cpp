// The cluster operations: a server's cluster mates as a text list, and the
// list read entry by entry.
#include <string.h>

#include <string>

#include "model.h"
#include "operations.h"

namespace simclient {

// ---- Clusters and text lists ----------------------------------------------------------

OcStatus ServeClusterMates(const char* server, uint32_t option, OcMemHandle* outList) {
  Call c(kOcClusterMates, server ? server : "");
  M().CheckFixed(kOcClusterMates, {Is("option", option, 0)});
  Model& m = M();
  if (outList) *outList = 0;
  // A failing call without fill stops here, with the list handle already at 0. One with fill goes
  // on, builds the whole list and still returns c.status at the end.
  if (c.fail && !c.fill) return c.status;
  if (!outList) return OC_SIM_ERR_BAD_ARGUMENT;
  const scenario::Server* srv = m.FindServer(server);
  if (!srv) return c.fail ? c.status : OC_SIM_ERR_SERVER_NOT_FOUND;
  if (!srv->clustered) return c.fail ? c.status : OC_SIM_ERR_NOT_CLUSTERED;
  // A count, the lengths, then the characters of every entry without
  // terminators.
  size_t bytes = 2 + 2 * srv->cluster.size();
  // Entries "A1" and "B22" need 11 bytes: 2 for the count, 2 * 2 for the lengths and 5 characters.
  for (auto& e : srv->cluster) bytes += e.size();
  Slot* s;
  OcMemHandle h = m.NewMemory(MemKind::kCluster, bytes, &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  uint16_t count = uint16_t(srv->cluster.size());
  memcpy(s->base(), &count, 2);
  // The characters start right behind the length table. With two entries that is offset 6, so "A1"
  // goes to 6 and "B22" to 8.
  size_t at = 2 + 2 * srv->cluster.size();
  for (size_t i = 0; i < srv->cluster.size(); ++i) {
    uint16_t len = uint16_t(srv->cluster[i].size());
    memcpy(s->base() + 2 + 2 * i, &len, 2);
    memcpy(s->base() + at, srv->cluster[i].data(), len);
    // Offset and length are also kept in the slot, so the two calls below need not parse the block
    // again.
    s->list.push_back(ListEntry{at, len});
    at += len;
  }
  *outList = h;
  return c.fail ? c.status : 0;
}

uint16_t ServeListCount(const void* list, uint32_t option) {
  Call c(kOcListCount, "");
  M().CheckFixed(kOcListCount, {Is("option", option, 0)});
  Slot* s = M().LockedBlock(list, MemKind::kCluster, true, kOcListCount);
  // A bad list pointer and a failing call both give 0, which the caller cannot tell from an empty
  // list.
  if (!s || c.fail) return 0;
  return uint16_t(s->list.size());
}

OcStatus ServeListEntry(const void* list, uint32_t option, uint16_t index, const char** outText,
                        uint16_t* outLength) {
  Call c(kOcListEntry, std::to_string(index));
  M().CheckFixed(kOcListEntry, {Is("option", option, 0)});
  if (outText) *outText = nullptr;
  if (outLength) *outLength = 0;
  Slot* s = M().LockedBlock(list, MemKind::kCluster, true, kOcListEntry);
  // The pointer is judged before the failure of the call, so a bad one gives
  // OC_SIM_ERR_INVALID_HANDLE in either case.
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  if (c.fail && !c.fill) return c.status;
  if (!outText || !outLength) return OC_SIM_ERR_BAD_ARGUMENT;
  // Indexes start at 0, so a list of two entries takes 0 and 1 and refuses 2.
  if (index >= s->list.size()) return c.fail ? c.status : OC_SIM_ERR_INDEX;
  *outText = reinterpret_cast<const char*>(s->base() + s->list[index].offset);
  *outLength = s->list[index].length;
  // The text handed out lies inside the list's own block and ends without a terminator, so the
  // caller has to go by the length.
  return c.fail ? c.status : 0;
}

}  // namespace simclient
