// The directory operations: lookups in a server's directory, their
// results walked name by name and match by match, and network paths.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model.h"
#include "operations.h"

namespace simclient {

// ---- Directory lookup ----------------------------------------------------------------

OcStatus ServeDirectoryLookup(const char* server, uint16_t flags, uint16_t namespaceCount,
                              const char* namespaces, uint16_t nameCount, const char* names,
                              uint16_t itemCount, const char* items, OcMemHandle* outLookup) {
  // Constructing the Call holds the model's mutex until the return, counts the call and settles
  // whether it is to fail, with the server name as the key a scenario fault can match.
  Call c(kOcDirectoryLookup, server ? server : "");
  Model& m = M();
  m.CheckFixed(kOcDirectoryLookup,
               {Is("flags", flags, 0), Is("namespaceCount", namespaceCount, 1),
                IsBlock("namespaces", namespaces, namespaceCount, {"$Users"}),
                Is("nameCount", nameCount, 1), Is("itemCount", itemCount, 2),
                IsBlock("items", items, itemCount, {"MailServer", "MailFile"})});
  if (outLookup) *outLookup = 0;
  // A failure without `fill` ends here; one with `fill` still builds the lookup and returns its
  // status beside the result.
  if (c.fail && !c.fill) return c.status;
  if (!outLookup || (nameCount && !names) || (itemCount && !items) ||
      (namespaceCount && !namespaces))
    return OC_SIM_ERR_BAD_ARGUMENT;
  const scenario::Server* srv = m.FindServer(server);
  if (!srv) return c.fail ? c.status : OC_SIM_ERR_SERVER_NOT_FOUND;
  std::vector<std::string> spaces = TextBlock(namespaces, namespaceCount);
  std::vector<std::string> wanted = TextBlock(names, nameCount);
  std::vector<std::string> itemNames = TextBlock(items, itemCount);
  // Without $Users among the namespaces each wanted name still gets its record, only with no
  // matches.
  bool users = std::any_of(spaces.begin(), spaces.end(),
                           [](const std::string& s) { return EqualNoCase(s, "$Users"); });

  // Lay the result out as records one after another: a header, then per
  // name a record followed by its matches, each match with its item texts.
  std::vector<LookupName> result;
  // The header takes the first 16 bytes. One name with one match and values of 5 and 4 bytes puts
  // the name at 16, the match at 32 and the texts at 48 and 60, since 4 + 5 rounds up to 12 and 4
  // + 4 stays 8; the block is then 68 bytes.
  size_t offset = 16;
  for (auto& name : wanted) {
    LookupName ln;
    ln.offset = offset;
    offset += 16;
    if (users) {
      for (auto& u : srv->users) {
        // A user found by both name and alias is one match, while several users sharing a name
        // give several.
        bool hit = EqualNoCase(u.name, name);
        for (auto& a : u.aliases) hit = hit || EqualNoCase(a, name);
        if (!hit) continue;
        LookupMatch lm;
        lm.offset = offset;
        offset += 16;
        for (auto& want : itemNames) {
          // An item the user lacks keeps an empty list, so positions in `items` stay equal to the
          // item numbers passed to ServeLookupItemText.
          std::vector<std::string> values;
          for (auto& it : u.items)
            if (EqualNoCase(it.name, want)) {
              values = it.values;
              break;
            }
          for (auto& v : values) offset += (4 + v.size() + 3) & ~size_t(3);
          lm.items.push_back(values);
        }
        ln.matches.push_back(lm);
      }
    }
    result.push_back(ln);
  }
  Slot* s;
  // By now `offset` is the size of the whole block. `s` is set only when a handle comes back, so
  // `h` has to be tested first.
  OcMemHandle h = m.NewMemory(MemKind::kLookup, offset, &s);
  if (!h) return OC_SIM_ERR_BAD_ARGUMENT;
  uint32_t magic[3] = {0x504B4C4Cu, 0x4D4E4B4Cu, 0x544D4B4Cu};
  memcpy(s->base(), &magic[0], 4);
  for (auto& ln : result) {
    memcpy(s->base() + ln.offset, &magic[1], 4);
    for (auto& lm : ln.matches) {
      memcpy(s->base() + lm.offset, &magic[2], 4);
      // The texts must advance by the same rounding as when the offsets were laid out, or they
      // would run into the next record.
      size_t at = lm.offset + 16;
      for (auto& values : lm.items)
        for (auto& v : values) {
          uint32_t len = uint32_t(v.size());
          memcpy(s->base() + at, &len, 4);
          memcpy(s->base() + at + 4, v.data(), v.size());
          at += (4 + v.size() + 3) & ~size_t(3);
        }
    }
  }
  // Moved only now, since the loop above reads it. Later calls answer from these vectors and use
  // addresses in the block to tell names and matches apart.
  s->lookup = std::move(result);
  *outLookup = h;
  return c.fail ? c.status : 0;
}

const void* ServeLookupNextName(const void* lookup, const void* previousName,
                                uint16_t* outMatchCount) {
  Call c(kOcLookupNextName, "");
  M().CheckFixed(kOcLookupNextName, {IsNull("previousName", previousName)});
  if (outMatchCount) *outMatchCount = 0;
  Slot* s = M().LockedBlock(lookup, MemKind::kLookup, true, kOcLookupNextName);
  // The pointer was checked first, so a bad one is reported even when the call is made to fail;
  // `fill` has no effect here.
  if (c.fail || !s) return nullptr;
  size_t next = 0;
  if (previousName) {
    size_t off = size_t(static_cast<const uint8_t*>(previousName) - s->base());
    auto it = std::find_if(s->lookup.begin(), s->lookup.end(),
                           [&](const LookupName& n) { return n.offset == off; });
    if (it == s->lookup.end()) {
      M().Fault("OcLookupNextName: the previous name is not a name result of this lookup");
      return nullptr;
    }
    next = size_t(it - s->lookup.begin()) + 1;
  }
  if (next >= s->lookup.size()) return nullptr;
  if (outMatchCount) *outMatchCount = uint16_t(s->lookup[next].matches.size());
  return s->base() + s->lookup[next].offset;
}

const void* ServeLookupNextMatch(const void* lookup, const void* name, const void* previousMatch) {
  Call c(kOcLookupNextMatch, "");
  M().CheckFixed(kOcLookupNextMatch, {IsNull("previousMatch", previousMatch)});
  Slot* s = M().LockedBlock(lookup, MemKind::kLookup, true, kOcLookupNextMatch);
  if (c.fail || !s) return nullptr;
  // No record has the offset SIZE_MAX, so a null name ends in the fault below.
  size_t off = name ? size_t(static_cast<const uint8_t*>(name) - s->base()) : SIZE_MAX;
  auto it = std::find_if(s->lookup.begin(), s->lookup.end(),
                         [&](const LookupName& n) { return n.offset == off; });
  if (it == s->lookup.end()) {
    M().Fault("OcLookupNextMatch: the name is not a name result of this lookup");
    return nullptr;
  }
  size_t next = 0;
  if (previousMatch) {
    size_t moff = size_t(static_cast<const uint8_t*>(previousMatch) - s->base());
    // Only this name's matches are searched, so a match of another name is a fault.
    auto mt = std::find_if(it->matches.begin(), it->matches.end(),
                           [&](const LookupMatch& x) { return x.offset == moff; });
    if (mt == it->matches.end()) {
      M().Fault("OcLookupNextMatch: the previous match is not a match of this name");
      return nullptr;
    }
    next = size_t(mt - it->matches.begin()) + 1;
  }
  if (next >= it->matches.size()) return nullptr;
  return s->base() + it->matches[next].offset;
}

OcStatus ServeLookupItemText(const void* match, uint16_t item, uint16_t value, char* buffer,
                             uint16_t capacity) {
  // The key is the item number as text, so a scenario fault can pick out a single item.
  Call c(kOcLookupItemText, std::to_string(item));
  M().CheckFixed(kOcLookupItemText, {Is("value", value, 0), Is("capacity", capacity, 257)});
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail && !c.fill) return c.status;
  Slot* s = M().LockedBlock(match, MemKind::kLookup, false, kOcLookupItemText);
  if (!s) return OC_SIM_ERR_INVALID_HANDLE;
  size_t off = size_t(static_cast<const uint8_t*>(match) - s->base());
  const LookupMatch* lm = nullptr;
  // The pointer does not say which name it belongs to, so all are searched; offsets are unique
  // within the block.
  for (auto& n : s->lookup)
    for (auto& x : n.matches)
      if (x.offset == off) lm = &x;
  if (!lm) {
    M().Fault("OcLookupItemText: the pointer is not a match of the lookup");
    return OC_SIM_ERR_BAD_ARGUMENT;
  }
  // An item the user lacks has no values, so even value 0 ends here.
  if (item >= lm->items.size() || value >= lm->items[item].size())
    return c.fail ? c.status : OC_SIM_ERR_ITEM_NOT_FOUND;
  if (!buffer || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  // With capacity 5 the value MAIL01 leaves MAIL and its terminator in the buffer, and the call
  // returns the buffer error.
  bool fits = CopyText(lm->items[item][value], buffer, capacity);
  if (c.fail) return c.status;
  return fits ? 0 : OC_SIM_ERR_BUFFER;
}

// Joins the parts with two exclamation marks: TCP, SRV1 and a.oxf give TCP!!SRV1!!a.oxf, and
// without a port SRV1!!a.oxf. `outPath` has no capacity argument, so the caller must bring 257
// bytes.
OcStatus ServeNetworkPath(const char* port, const char* server, const char* file, char* outPath) {
  Call c(kOcNetworkPath, server ? server : "");
  M().CheckFixed(kOcNetworkPath, {IsNull("port", port)});
  if (outPath) outPath[0] = '\0';
  if (c.fail && !c.fill) return c.status;
  if (!outPath || !server || !*server || !file) return OC_SIM_ERR_BAD_ARGUMENT;
  std::string path =
      std::string(port && *port ? std::string(port) + "!!" : "") + server + "!!" + file;
  // 256 characters and the terminator just fill those 257 bytes, so the copy below is not cut
  // short.
  if (path.size() > 256) return c.fail ? c.status : OC_SIM_ERR_BUFFER;
  CopyText(path, outPath, 257);
  return c.fail ? c.status : 0;
}

}  // namespace simclient
