// Calendar arithmetic of the simulated client's clock.
//
// A simulated time stamp is one 64-bit number: seconds since
// 1970-01-01 00:00:00 UTC plus kStampBias. The bias keeps every plausible
// time far from the all-zero stamp, which the client treats as "no time"
// (its breakdown fails, and the difference between any current time and it
// saturates far above twelve hours). The two words of an OcTimeDate hold the
// low and the high half of that number.
#ifndef KOLVANE1_SIM_TIME_H
#define KOLVANE1_SIM_TIME_H

#include <stdint.h>
#include <stdio.h>

namespace simtime {

constexpr int64_t kStampBias = int64_t(1) << 32;

struct Civil {
  int32_t year, month, day, hour, minute, second, weekday;  // weekday: 0 = Sunday
};

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline Civil CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  Civil c{};
  c.hour = int32_t(rest / 3600);
  c.minute = int32_t(rest % 3600 / 60);
  c.second = int32_t(rest % 60);
  c.weekday = int32_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = int32_t(doy - (153 * mp + 2) / 5 + 1);
  c.month = int32_t(mp < 10 ? mp + 3 : mp - 9);
  c.year = int32_t(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  return c;
}

inline bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// What makes the fields year, month, day, hour, minute, second no real
// moment, in words; null when they are one.
inline const char* LocalDateProblem(const int v[6]) {
  static const char* const kMonths[12] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
  thread_local char why[96];
  if (v[0] < 1) return "there is no year 0 (years run from 0001 to 9999)";
  if (v[1] < 1 || v[1] > 12) return "a month runs from 01 to 12";
  if (v[2] < 1 || v[2] > DaysInMonth(v[0], v[1])) {
    snprintf(why, sizeof why, "%s %04d has %d days", kMonths[v[1] - 1], v[0],
             DaysInMonth(v[0], v[1]));
    return why;
  }
  if (v[3] > 23) return "an hour runs from 00 to 23";
  if (v[4] > 59) return "a minute runs from 00 to 59";
  if (v[5] > 59) return "a second runs from 00 to 59";
  return nullptr;
}

// Splits "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the T) into its six
// fields. False when the text does not have that shape.
inline bool SplitLocal(const char* text, int v[6]) {
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  const char seps[6] = {'-', '-', 'T', ':', ':', '\0'};
  const char* p = text;
  for (int f = 0; f < 6; ++f) {
    v[f] = 0;
    for (int i = 0; i < widths[f]; ++i, ++p) {
      if (*p < '0' || *p > '9') return false;
      v[f] = v[f] * 10 + (*p - '0');
    }
    if (seps[f] == 'T') {
      if (*p != 'T' && *p != ' ') return false;
    } else if (*p != seps[f]) {
      return false;
    }
    if (f < 5) ++p;
  }
  return true;
}

// Parses "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the T) into seconds
// since the epoch of that wall clock. False when the text is not such a date.
inline bool ParseLocal(const char* text, int64_t* outSeconds) {
  int v[6];
  if (!SplitLocal(text, v)) return false;
  if (LocalDateProblem(v)) return false;
  *outSeconds = DaysFromCivil(v[0], v[1], v[2]) * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
  return true;
}

}  // namespace simtime

#endif  // KOLVANE1_SIM_TIME_H
