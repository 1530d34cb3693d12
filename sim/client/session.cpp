// The session operations: registration, the client's environment, time,
// and memory handles.
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "model.h"
#include "operations.h"

namespace simclient {

// ---- Registration ------------------------------------------------------------

OcStatus ServeCreateExtensionId(uint16_t* outId) {
  Call c(kOcCreateExtensionId, "");
  // A failed call leaves before any id is taken or recorded. SimNoSurveyReason depends on this:
  // calls counted while extensionIds stays empty mean that the request was refused.
  if (c.fail) return c.status;
  if (!outId) return OC_SIM_ERR_BAD_ARGUMENT;
  *outId = M().nextExtensionId++;
  // Kept so that ServeRegisterHandler can tell an issued id from an invented one.
  M().extensionIds.push_back(*outId);
  return 0;
}

OcStatus ServeRegisterHandler(uint16_t notificationId, uint16_t option,
                              OcNotificationHandler handler, uint16_t extensionId,
                              OcRegistration* outRegistration) {
  Call c(kOcRegisterHandler, std::to_string(notificationId));
  // The expected option depends on the notification: 2 for a database being opened, 1 for client
  // ready or exit. Other notifications have no expected option here. The check comes before the
  // failure test, so it also covers calls that are made to fail.
  if (notificationId == OC_NOTIFY_DATABASE_OPEN)
    M().CheckFixed(kOcRegisterHandler, {Is("option", option, 2)});
  else if (notificationId == OC_NOTIFY_CLIENT_READY || notificationId == OC_NOTIFY_CLIENT_EXIT)
    M().CheckFixed(kOcRegisterHandler, {Is("option", option, 1)});
  if (c.fail) return c.status;
  Model& m = M();
  if (!handler || !outRegistration) return OC_SIM_ERR_BAD_ARGUMENT;
  if (std::find(m.extensionIds.begin(), m.extensionIds.end(), extensionId) ==
      m.extensionIds.end()) {
    m.Fault("OcRegisterHandler: extension id " + std::to_string(extensionId) +
            " was not issued by OcCreateExtensionId");
    return OC_SIM_ERR_BAD_ARGUMENT;
  }
  size_t i = m.NewSlot(Kind::kRegistration, "registration for " + std::to_string(notificationId));
  // Index 0 stands for "no slot", which is why SimCheckHandles starts its walk at 1.
  if (i == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  // SimDeliver finds its handlers by these two fields. Registering twice for one notification
  // makes two slots, and both handlers are then called.
  m.slots[i].notification = notificationId;
  m.slots[i].handler = handler;
  // Counted only once the registration has succeeded. SimNoSurveyReason reads index 0 for database
  // open, 1 for client ready and 2 is kept for client exit, so the order must not change.
  if (notificationId == OC_NOTIFY_DATABASE_OPEN) ++m.registrationsMade[0];
  if (notificationId == OC_NOTIFY_CLIENT_READY) ++m.registrationsMade[1];
  if (notificationId == OC_NOTIFY_CLIENT_EXIT) ++m.registrationsMade[2];
  *outRegistration = MakeHandle(i, m.slots[i].gen);
  return 0;
}

// ---- Environment -------------------------------------------------------------

void ServeDataDirectory(char* buffer) {
  Call c(kOcDataDirectory, "");
  if (!buffer) return;
  // One arm is a temporary and the other a stored string, so the conditional yields a temporary
  // copy. The const reference keeps that copy alive until the function ends.
  const std::string& given = c.fail ? std::string() : M().dataReported;
  // 261 is the 260 characters SimConfigure accepts at most, plus the terminator.
  CopyText(given, buffer, 261);
  DeliveryLog& d = M().delivered;
  ++d.dataDirectoryAsked;
  // An empty answer counts as asked but not as given, and SimNoSurveyReason tells the two cases
  // apart by these counters.
  if (given.empty()) return;
  ++d.dataDirectoryGiven;
  // A trailing separator does not count towards the length, so a folder is judged the same with or
  // without it.
  size_t length = StripOneSeparator(given).size();
  if (length > kLongestUsableDataDirectory) {
    ++d.dataDirectoryTooLong;
    d.tooLongLength = length;
  }
}

void ServeProgramDirectory(char* buffer) {
  Call c(kOcProgramDirectory, "");
  if (!buffer) return;
  CopyText(c.fail ? std::string() : M().programReported, buffer, 260);
}

int ServeConfigVariable(const char* name, char* buffer, uint16_t capacity) {
  Model& m = M();
  std::string key = name ? name : "";
  bool survey = EqualNoCase(key, "MailServer");
  if (survey) {
    m.surveys.fetch_add(1);
    // A survey starts with this call and lasts until the handler returns.
    if (t_deliveries > 0) t_inSurvey = true;
  }
  Call c(kOcConfigVariable, key);
  // Only the first such request within an outermost delivery opens a record; later ones find
  // t_survey set and add to the same one. The index is read before the append: with three records
  // present, t_survey becomes 3, the place of the new fourth.
  if (survey && t_deliveries > 0 && t_survey < 0) {
    t_survey = long(m.surveyRecords.size());
    m.surveyRecords.emplace_back();
  }
  m.CheckFixed(kOcConfigVariable, {Is("capacity", capacity, 257)});
  // Emptied before the early returns, so a failed call or an unknown name leaves an empty text
  // instead of old contents.
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail || !name) return 0;
  for (auto& [k, v] : m.sc.client.config)
    if (EqualNoCase(k, key)) {
      CopyText(v, buffer, capacity);
      return 1;
    }
  return 0;
}

OcStatus ServeUserName(char* buffer) {
  Call c(kOcUserName, "");
  if (!buffer) return OC_SIM_ERR_BAD_ARGUMENT;
  buffer[0] = '\0';
  // A failure with fill set goes on and writes the name, yet still returns its failing status, so
  // a caller can be tested for trusting the buffer over the status.
  if (c.fail && !c.fill) return c.status;
  if (!M().sc.client.hasUser) return c.fail ? c.status : OC_SIM_ERR_NO_USER;
  CopyText(M().sc.client.user, buffer, 257);
  return c.fail ? c.status : 0;
}

uint16_t ServeErrorText(const void* reserved, OcStatus code, char* buffer, uint16_t capacity) {
  Call c(kOcErrorText, std::to_string(code));
  // The code is compared with itself after the flag bits and everything above the low 16 bits are
  // masked off, so a status passed on with its flags still set does not match.
  M().CheckFixed(kOcErrorText, {IsNull("reserved", reserved), Is("capacity", capacity, 256),
                                IsHex("code", code, code & ~OC_STATUS_FLAG_BITS & 0xFFFFu)});
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail || !buffer || capacity == 0) return 0;
  const std::string* text = M().ErrorText(code);
  if (!text || text->empty()) return 0;
  CopyText(*text, buffer, capacity);
  return uint16_t(strlen(buffer));
}

// ---- Time ----------------------------------------------------------------------

void ServeCurrentTime(OcTimeDate* outNow) {
  if (outNow) StampToTimeDate(M().Now(), outNow);
}

int32_t ServeTimeDifference(const OcTimeDate* a, const OcTimeDate* b) {
  if (!a || !b) return 0;
  // Subtracting in 64 bits lets the limits be tested before narrowing. A difference of 3000000000
  // returns 2147483647 instead of wrapping to a negative number.
  int64_t d = StampOf(a) - StampOf(b);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return int32_t(d);
}

OcStatus ServeTimeBreakdown(OcBrokenDownTime* record) {
  Call c(kOcTimeBreakdown, "");
  if (!record) return OC_SIM_ERR_BAD_ARGUMENT;
  if (c.fail) return c.status;
  simtime::Civil t;
  if (!Breakdown(StampOf(&record->stamp), M().sc.tzOffsetMinutes, &t)) return OC_SIM_ERR_BAD_TIME;
  record->year = t.year;
  record->month = t.month;
  record->day = t.day;
  record->weekday = t.weekday + 1;  // 1 = Sunday
  record->hour = t.hour;
  record->minute = t.minute;
  record->second = t.second;
  record->hundredths = 0;
  record->dst = 0;
  // The same offset that Breakdown was given, so the fields and the zone describe one local time.
  record->zone = M().sc.tzOffsetMinutes;
  return 0;
}

OcStatus ServeTimeToText(const void* reserved1, const void* reserved2, const OcTimeDate* time,
                         char* buffer, uint16_t capacity, uint16_t* outLength) {
  Call c(kOcTimeToText, "");
  M().CheckFixed(kOcTimeToText, {IsNull("reserved1", reserved1), IsNull("reserved2", reserved2),
                                 Is("capacity", capacity, 81)});
  if (outLength) *outLength = 0;
  if (buffer && capacity) buffer[0] = '\0';
  if (c.fail && !c.fill) return c.status;
  if (!time || !buffer || capacity == 0) return OC_SIM_ERR_BAD_ARGUMENT;
  simtime::Civil t;
  if (!Breakdown(StampOf(time), M().sc.tzOffsetMinutes, &t))
    return c.fail ? c.status : OC_SIM_ERR_BAD_TIME;
  char text[64];
  // Day first with padded fields: 7 March 2024, 9:05 gives "07.03.2024 09:05:00", 19 characters
  // and a terminator.
  snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
           t.minute, t.second);
  bool fits = CopyText(text, buffer, capacity);
  // Measured after the copy, so when the text does not fit, outLength gives what was stored and
  // the status is OC_SIM_ERR_BUFFER.
  if (outLength) *outLength = uint16_t(strlen(buffer));
  if (c.fail) return c.status;
  return fits ? 0 : OC_SIM_ERR_BUFFER;
}

// ---- Memory handles --------------------------------------------------------------

void* ServeMemLock(OcMemHandle handle) {
  Model& m = M();
  // Held from resolving the handle to raising its count, so no other thread can free the memory in
  // between.
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemLock);
  size_t index;
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemLock, &index);
  OcStatus st;
  bool fill;
  // Inject is asked before s is tested, so a handle that did not resolve still reaches it, with an
  // empty kind name. Either way the lock count stays as it was.
  if (m.Inject(kOcMemLock, s ? MemKindName(s->memKind) : "", &st, &fill) || !s) return nullptr;
  ++s->locks;
  return s->base();
}

void ServeMemUnlock(OcMemHandle handle) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemUnlock);
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemUnlock);
  if (!s) return;
  // An unlock without a matching lock is recorded as a fault, and the count is never taken below
  // zero.
  if (s->locks == 0) {
    m.Fault("OcMemUnlock(" + Hex(handle) + "): the " + s->what + " is not locked");
    return;
  }
  --s->locks;
}

void ServeMemFree(OcMemHandle handle) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  Count(kOcMemFree);
  if (handle == 0) return;  // freeing "no handle" is harmless
  size_t index;
  Slot* s = m.Resolve(handle, Kind::kMemory, kOcMemFree, &index);
  if (!s) return;
  // The fault does not stop the release. The slot is given back all the same, so one mistake is
  // not followed by a second report of memory not freed.
  if (s->locks != 0)
    m.Fault("OcMemFree(" + Hex(handle) + "): the " + s->what + " is freed while still locked");
  m.Release(index, kOcMemFree);
}

}  // namespace simclient
