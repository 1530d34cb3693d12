#include "facts.h"

#include <stdio.h>
#include <string.h>

#include "output.h"

#ifndef KOLVANE1_VERSION
#error "the build names the version"
#endif

namespace report {

const char kReportVersion[] = KOLVANE1_VERSION;

namespace {

const char kCountsName[] = ",\"counts\":";
// "null" until the counts are in; twenty digits hold any count.
size_t CountsWidth() {
  std::string widest = "{\"desktops\":" + std::to_string(UINT64_MAX) + ",\"states\":{";
  for (int s = 0; s < kStateCount; ++s)
    widest +=
        std::string(s ? "," : "") + "\"" + kStateNames[s] + "\":" + std::to_string(UINT64_MAX);
  return widest.size() + 2;
}

}  // namespace

std::string RunRecordLine(const RunFacts& f) {
  std::string line = "{\"record\":\"run\",\"as_of\":" + JsonString(DigitsToIso(f.asOf)) +
                     ",\"version\":" + JsonString(kReportVersion) +
                     ",\"stale_days\":" + std::to_string(f.staleDays) +
                     ",\"site_depth\":" + std::to_string(f.siteDepth) +
                     ",\"codepage\":" + std::to_string(f.codePage) + ",\"roots\":[";
  for (size_t i = 0; i < f.roots.size(); ++i) line += (i ? "," : "") + JsonString(f.roots[i]);
  line += "]";
  line += kCountsName;
  std::string room = "null";
  room.resize(CountsWidth(), ' ');
  return line + room + "}\n";
}

size_t CountsOffset(const std::string& recordLine) {
  return recordLine.rfind(kCountsName) + strlen(kCountsName);
}

std::string CountsField(uint64_t desktops, const uint64_t states[kStateCount]) {
  std::string field = "{\"desktops\":" + std::to_string(desktops) + ",\"states\":{";
  for (int s = 0; s < kStateCount; ++s)
    field += std::string(s ? "," : "") + "\"" + kStateNames[s] + "\":" + std::to_string(states[s]);
  field += "}}";
  field.resize(CountsWidth(), ' ');
  return field;
}

std::string MinutesToDigits(int64_t minutes) {
  // The inverse of the day count ParseStatusTime uses (days from 0000-03-01
  // in the proleptic Gregorian calendar, shifted as it shifts them).
  int64_t days = minutes / (24 * 60);
  const int64_t inDay = minutes - days * 24 * 60;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  year += month <= 2;
  char text[64];
  snprintf(text, sizeof text, "%04lld%02u%02u%02u%02u", (long long)year, month, day,
           unsigned(inDay / 60) % 24u, unsigned(inDay % 60));
  return text;
}

std::string DigitsToIso(const std::string& d) {
  if (d.size() != 12) return d;
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" +
         d.substr(10, 2);
}

bool IsoToDigits(const std::string& iso, std::string* digits) {
  if (iso.size() != 16 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':')
    return false;
  std::string d = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + iso.substr(11, 2) +
                  iso.substr(14, 2);
  int64_t minutes;
  if (!ParseStatusTime(d, &minutes)) return false;
  *digits = d;
  return true;
}

}  // namespace report
