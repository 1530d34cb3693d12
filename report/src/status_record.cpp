// Reading and checking the status file's keys; docs/report.md lists the rules.
#include "status_record.h"

#include <string.h>

#include "platform/common/profile_text.h"

namespace report {

const char* const kKeyNames[kKeyCount] = {
#define KV_STATUS_KEY(name, words, form, writes, removes) #name,
#include "statusfile/status_keys.inc"
#undef KV_STATUS_KEY
};

// Indexed by a problem's kind; FactOf starts its text with these names.
const char* const kProblemNames[kProblemKindCount] = {
    "missing",     "unreadable", "huge",         "binary",       "no-section", "duplicate-key",
    "missing-key", "bad-value",  "inconsistent", "bad-encoding", "truncated"};

const char kNoLocalReplica[] = "no local replica";

namespace {

const char kSection[] = "MailReplication";

// The length is passed because `a` points into a "name=value" entry and has no NUL at the name's
// end. Only ASCII letters are folded.
bool SameNameIgnoringCase(const char* a, size_t length, const char* b) {
  if (strlen(b) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts days from 1 March of year 0. Years are taken to start in March, so that a leap day falls
// at the end of one and needs no special case: 29 February 2024 gives 739250 and 1 March 2024
// gives 739251.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe);
}

// The month must already be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29
// February and 1900 has none.
unsigned DaysInMonth(int year, int month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// A record used for another file must be cleared first: ReadStatusText takes a key that is already
// present for a duplicate, and nothing else sets utf8 back to false.
void StatusRecord::Clear() {
  for (int k = 0; k < kKeyCount; ++k) {
    present[k] = false;
    value[k].clear();
  }
  utf8 = false;
  problems.clear();
}

// Takes a code point as it is, so callers replace lone surrogates by U+FFFD first. The first byte
// tells the length and each later one carries six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(unsigned c, std::string* out) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | c >> 6);
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | c >> 12);
    *out += char(0x80 | (c >> 6 & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | c >> 18);
    *out += char(0x80 | (c >> 12 & 0x3F));
    *out += char(0x80 | (c >> 6 & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

// Returns false when anything had to be replaced by U+FFFD, a lone surrogate or an odd last byte;
// the rest of the text is still converted.
bool Utf16ToUtf8(const char* data, size_t length, bool bigEndian, std::string* out) {
  out->clear();
  bool clean = true;
  auto unit = [&](size_t i) {
    unsigned a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  auto put = [&](unsigned c) { AppendUtf8(c, out); };
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    unsigned c = unit(i);
    // The i + 3 test makes sure that the second unit is whole before it is read. The extra step of
    // 2 below then skips it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < length && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(0xFFFD);
      clean = false;
    } else {
      put(c);
    }
  }
  if (i < length) {
    put(0xFFFD);
    clean = false;
  }
  return clean;
}

void ReadStatusBytes(const char* data, size_t length, StatusRecord* record,
                     std::vector<char>* scratch, std::string* wide) {
  // An editor's "Unicode" file, which the system's 8-bit reader converts
  // before it reads; its values come out as UTF-8 here, so a character the
  // desktops' code page lacks shows as itself rather than as a substitute.
  switch (ProfileTextEncoding(data, length)) {
    case PROFILE_TEXT_UTF16: {
      // FE as the first byte means the high byte of each unit comes first. The mark itself is two
      // bytes, left out of the conversion.
      bool big = static_cast<unsigned char>(data[0]) == 0xFE;
      if (!Utf16ToUtf8(data + 2, length - 2, big, wide))
        record->Add(kBadEncoding, "UTF-16 text with a broken character");
      // From here on data points into `wide`, which must stay unchanged until this function ends.
      data = wide->data();
      length = wide->size();
      record->utf8 = true;
      break;
    }
    default: break;
  }
  // Tested after the conversion, since UTF-16 holds a zero byte for every ASCII character. The
  // NUL-terminated entries that ReadStatusText walks through could not carry such bytes either.
  if (memchr(data, 0, length) != nullptr) {
    record->Add(kBinary, "holds NUL bytes");
    return;
  }
  ReadStatusText(data, length, record, scratch);
  // The library ends every line it writes; a last line without its end is a
  // file cut short in a copy, and its value may be cut with it.
  if (length > 0 && data[length - 1] != '\n' && data[length - 1] != '\r') {
    size_t start = length;
    while (start > 0 && data[start - 1] != '\n' && data[start - 1] != '\r') --start;
    // The name is cut at '=' and trimmed so that the message can say which key is in doubt: a file
    // ending in "TemplateVersion=8" names TemplateVersion. A line that fits no key gets the
    // general message.
    std::string last(data + start, length - start);
    size_t equals = last.find('=');
    std::string name = last.substr(0, equals == std::string::npos ? last.size() : equals);
    size_t a = name.find_first_not_of(" \t"), b = name.find_last_not_of(" \t");
    name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
    int key = -1;
    for (int k = 0; k < kKeyCount; ++k)
      if (SameNameIgnoringCase(name.data(), name.size(), kKeyNames[k])) key = k;
    record->Add(kTruncated, key >= 0 ? std::string("the last line, ") + kKeyNames[key] +
                                           ", has no line end: its value may be cut"
                                     : std::string("the last line has no line end"));
  }
}

// Gives minutes on the scale of DaysFromCivil, meaningful only as differences, so "now" must be
// counted the same way. 202403010005 is 739251 days and 5 minutes, 1064521445. On false, `minutes`
// is left untouched.
bool ParseStatusTime(const std::string& text, int64_t* minutes) {
  if (text.size() != 12) return false;
  int digits[12];
  for (size_t i = 0; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    digits[i] = text[i] - '0';
  }
  auto number = [&](int from, int count) {
    int n = 0;
    for (int i = from; i < from + count; ++i) n = n * 10 + digits[i];
    return n;
  };
  int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  int hour = number(8, 2), minute = number(10, 2);
  // The month is checked here, before DaysInMonth uses it as an index in the next test.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  if (unsigned(day) > DaysInMonth(year, month) || hour > 23 || minute > 59) return false;
  *minutes = (DaysFromCivil(year, unsigned(month), unsigned(day)) * 24 + hour) * 60 + minute;
  return true;
}

void ReadStatusText(const char* text, size_t length, StatusRecord* record,
                    std::vector<char>* scratch) {
  // Every entry comes back NUL-terminated and no longer than its line, so
  // this room always holds the whole section uncut.
  scratch->resize(length + 16);
  uint32_t used =
      ProfileReadSectionText(text, length, kSection, scratch->data(), uint32_t(scratch->size()));
  if (used == 0) {
    record->Add(kNoSection, std::string("no entries in section ") + kSection);
    return;
  }
  const char* at = scratch->data();
  const char* end = at + used;
  while (at < end) {
    size_t entryLength = strlen(at);
    const char* equals = static_cast<const char*>(memchr(at, '=', entryLength));
    size_t nameLength = equals ? size_t(equals - at) : entryLength;
    int key = -1;
    for (int k = 0; k < kKeyCount; ++k) {
      if (SameNameIgnoringCase(at, nameLength, kKeyNames[k])) key = k;
    }
    if (key < 0) {
      // Other software may keep keys of its own in the section, and the
      // library leaves them alone: they say nothing about this desktop.
    } else if (equals == nullptr) {
      record->Add(kBadValue, std::string(kKeyNames[key]) + " has no '='");
    } else if (record->present[key]) {
      // The system's key reader stops at the first line of a name.
      record->Add(kDuplicateKey, std::string(kKeyNames[key]) + " appears more than once");
    } else {
      record->present[key] = true;
      record->value[key].assign(equals + 1, entryLength - nameLength - 1);
    }
    at += entryLength + 1;
  }
  // A section of other software's keys alone (a collector's mark, which
  // the library leaves alone) is no file of the library's: no survey has
  // written it, as if there were none, not one that lost its keys.
  bool ours = false;
  for (int k = 0; k < kKeyCount; ++k) ours = ours || record->present[k];
  if (!ours && record->problems.empty()) {
    record->Add(kNoSection, std::string("none of the library's keys in section ") + kSection);
    return;
  }
  CheckKeys(record);
}

void CheckKeys(StatusRecord* r) {
  const bool* has = r->present;
  const std::string* v = r->value;
  auto need = [&](Key key, const char* because) {
    if (!has[key]) r->Add(kMissingKey, std::string(kKeyNames[key]) + " is missing " + because);
  };
  auto mustLack = [&](Key key, const char* because) {
    if (has[key]) r->Add(kInconsistent, std::string(kKeyNames[key]) + " is present " + because);
  };

  // Every survey that writes anything writes the server first, never empty.
  need(kMailServer, "(every survey writes it first)");
  if (has[kMailServer] && v[kMailServer].empty()) r->Add(kBadValue, "MailServer is empty");

  for (Key key : {kLastReplication, kLastReplicationCheck}) {
    int64_t minutes;
    if (has[key] && !ParseStatusTime(v[key], &minutes))
      r->Add(kBadValue, std::string(kKeyNames[key]) + " is not a date and time YYYYMMDDHHMM");
  }

  const std::string& code = v[kUsingLocalReplica];
  const bool codeKnown =
      has[kUsingLocalReplica] && code.size() == 1 && code[0] >= '0' && code[0] <= '2';
  if (has[kUsingLocalReplica] && !codeKnown)
    r->Add(kBadValue, "UsingLocalReplica is not 0, 1 or 2");

  if (!has[kUsingLocalReplica]) {
    // A survey that fails stops before the code: it can leave only the
    // server and the replica's path. These come after the code, or with it.
    for (Key key : {kLastReplication, kLastReplicationCheck, kClusterServers, kTemplateName,
                    kTemplateVersion, kTemplateBuildDate}) {
      if (has[key]) {
        r->Add(kMissingKey, std::string("UsingLocalReplica is missing beside ") + kKeyNames[key]);
        break;
      }
    }
    return;
  }
  need(kLocalMailFile, "beside UsingLocalReplica (written before it)");
  if (!codeKnown) return;

  if (code[0] == '0') {
    const char* because = "with UsingLocalReplica=0 (such a survey removes it)";
    mustLack(kLastReplication, because);
    mustLack(kTemplateName, because);
    mustLack(kTemplateBuildDate, because);
    if (!has[kTemplateVersion])
      r->Add(kMissingKey, "TemplateVersion is missing with UsingLocalReplica=0");
    else if (v[kTemplateVersion] != kNoLocalReplica)
      r->Add(kInconsistent, "TemplateVersion is not \"no local replica\" with UsingLocalReplica=0");
  } else {
    // TemplateVersion=no local replica may stay beside this code: a survey
    // that finds no template design note leaves an earlier code 0 survey's
    // template keys. The library wrote that file; its code holds.
    if (has[kLocalMailFile] && v[kLocalMailFile].empty())
      r->Add(kInconsistent, "LocalMailFile is empty with UsingLocalReplica=" + code);
  }
}

}  // namespace report
