#include "model.h"

#include "platform/common/ascii_case.h"

#include <string.h>

#include <algorithm>
#include <cstdio>

namespace simclient {

// Built from the same list as the Op enum in model.h, so an Op indexes its own name.
const char* const kOpNames[kOpCount] = {
#define OP(name) #name,
#include "operations.inc"
#undef OP
};

int OpByName(const char* name) {
  for (int i = 0; i < kOpCount; ++i)
    if (strcmp(kOpNames[i], name) == 0) return i;
  return -1;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string PathKey(const std::string& path) {
  std::string k = path;
  for (char& c : k) c = c == '/' ? '\\' : AsciiLower(c);
  return k;
}

std::string StripOneSeparator(const std::string& p) {
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) return p.substr(0, p.size() - 1);
  return p;
}

// At most capacity - 1 bytes are copied to leave room for the terminator. With no buffer only an
// empty text counts as fitting.
bool CopyText(const std::string& text, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return text.empty();
  size_t n = std::min(text.size(), capacity - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

std::string Quote(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' || *p == '"') out += '\\';
    out += *p;
  }
  return out + "\"";
}

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

std::vector<std::string> TextBlock(const char* block, uint16_t count) {
  std::vector<std::string> out;
  const char* p = block;
  // A null block gives an empty list whatever the count.
  for (uint16_t i = 0; p && i < count; ++i) {
    out.emplace_back(p);
    p += strlen(p) + 1;
  }
  return out;
}

Fixed Is(const char* name, uint32_t passed, uint32_t expected) {
  return {name, std::to_string(passed), std::to_string(expected)};
}

Fixed IsHex(const char* name, uint32_t passed, uint32_t expected) {
  char a[16], b[16];
  snprintf(a, sizeof a, "0x%04X", passed);
  snprintf(b, sizeof b, "0x%04X", expected);
  return {name, a, b};
}

Fixed IsNull(const char* name, const void* passed) {
  return {name, passed ? "a pointer" : "null", "null"};
}

Fixed IsBlock(const char* name, const char* block, uint16_t count,
              std::initializer_list<const char*> expected) {
  std::string want;
  for (const char* t : expected) want += (want.empty() ? "" : " ") + Quote(t);
  if (!block) return {name, "null", want};
  if (count != expected.size()) return {name, want, want};  // the count's own check reports it
  std::string got;
  for (const std::string& t : TextBlock(block, count))
    got += (got.empty() ? "" : " ") + Quote(t.c_str());
  return {name, got, want};
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kMemory: return "memory";
    case Kind::kDatabase: return "database";
    case Kind::kNote: return "note";
    case Kind::kRegistration: return "registration";
    default: return "free";
  }
}

const char* MemKindName(MemKind k) {
  switch (k) {
    case MemKind::kLookup: return "lookup";
    case MemKind::kHistory: return "history";
    case MemKind::kFormula: return "formula";
    default: return "cluster";
  }
}

thread_local int t_deliveries = 0;
thread_local bool t_inSurvey = false;
thread_local long t_survey = -1;
thread_local int64_t t_heldMs = 0;

bool PathNamesCacheFile(const std::string& path, char separator) {
  std::string lower;
  for (char c : path) lower += AsciiLower(c);
  return lower == "cache.oxw" ||
         lower.find(std::string(1, separator) + "cache.oxw") != std::string::npos;
}

// Rounds down for negative values too, given a positive `b`: -1500 by 1000 is -((1500 + 999) /
// 1000) = -2, where plain division gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

Model& M() {
  static Model* model = new Model;  // never destroyed: handlers may outlive exit
  return *model;
}

void Count(Op op) { M().calls[op].fetch_add(1, std::memory_order_relaxed); }

void StampToTimeDate(int64_t stamp, OcTimeDate* out) {
  uint64_t v = uint64_t(stamp);
  // The low half goes into the first word; StampOf relies on that order.
  out->word[0] = uint32_t(v);
  out->word[1] = uint32_t(v >> 32);
}

int64_t StampOf(const OcTimeDate* t) {
  return int64_t(uint64_t(t->word[0]) | uint64_t(t->word[1]) << 32);
}

bool Breakdown(int64_t stamp, int32_t tzMinutes, simtime::Civil* out) {
  if (stamp == 0) return false;
  int64_t local = stamp - simtime::kStampBias + int64_t(tzMinutes) * 60;
  const int64_t lo = simtime::DaysFromCivil(1, 1, 1) * 86400;
  const int64_t hi = simtime::DaysFromCivil(10000, 1, 1) * 86400;
  // `lo` is the first second of year 1 and still allowed, while `hi` is the first second after
  // year 9999, hence the two different comparisons.
  if (local < lo || local >= hi) return false;
  *out = simtime::CivilFromSeconds(local);
  return true;
}

}  // namespace simclient
