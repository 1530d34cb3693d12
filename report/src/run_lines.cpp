#include "run_lines.h"

#include <errno.h>
#include <string.h>

#include <string_view>

#include "facts.h"

namespace report {

namespace {

// Just enough JSON for one object a line: the strings of its top level are
// kept, every other value is checked and skipped.
class LineParser {
 public:
  // Columns count from the line's start, 0 for its first byte.
  // `scratch` holds names and skipped strings, and is reused from line to
  // line so that a line costs no allocation once the first have been read.
  LineParser(const std::string& text, size_t at, size_t end, std::string* scratch)
      : s_(text), at_(at), end_(end), name_(*scratch) {}

  // `wanted`: the names whose values are kept: a string's text, or any
  // other value's JSON as written; every other value is only checked.
  bool Object(const std::string_view* wanted, size_t count, RunField* fields, std::string* error) {
    Blanks();
    if (!Expect('{', error)) return false;
    Blanks();
    if (Peek() == '}') return ++at_, Rest(error);
    while (true) {
      Blanks();
      name_.clear();
      if (!String(&name_, error)) return false;
      Blanks();
      if (!Expect(':', error)) return false;
      Blanks();
      size_t slot = count;
      for (size_t i = 0; i < count && slot == count; ++i)
        if (name_.size() == wanted[i].size() &&
            memcmp(name_.data(), wanted[i].data(), name_.size()) == 0)
          slot = i;
      if (slot < count) {
        RunField& f = fields[slot];
        f.value.clear();
        f.found = true;
        f.string = Peek() == '"';
        const size_t from = at_;
        if (f.string ? !String(&f.value, error) : !Value(error)) return false;
        if (!f.string) f.value.assign(s_, from, at_ - from);
      } else if (!Value(error)) {
        return false;
      }
      Blanks();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (!Expect('}', error)) return false;
      return Rest(error);
    }
  }

  size_t column() const { return at_; }

 private:
  char Peek() const { return at_ < end_ ? s_[at_] : '\0'; }
  void Blanks() {
    while (at_ < end_ && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool Fail(const char* what, std::string* error) {
    *error = what;
    return false;
  }
  bool Expect(char c, std::string* error) {
    if (Peek() != c)
      return Fail(c == '{'   ? "expected '{', a JSON object"
                  : c == ':' ? "expected ':'"
                  : c == '}' ? "expected ',' or '}'"
                             : "unexpected character",
                  error);
    ++at_;
    return true;
  }
  bool Rest(std::string* error) {
    Blanks();
    return at_ == end_ || Fail("text after the object", error);
  }
  static void PutUtf8(unsigned c, std::string* out) { AppendUtf8(c, out); }
  bool Hex4(unsigned* n, std::string* error) {
    *n = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      char c = Peek();
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Fail("a \\u escape needs four hexadecimal digits", error);
      *n = *n << 4 | unsigned(d);
    }
    return true;
  }
  // `out` null: the string is checked, not kept.
  bool String(std::string* out, std::string* error) {
    if (Peek() != '"') return Fail("expected a string", error);
    ++at_;
    if (out == nullptr) {
      skipped_.clear();
      out = &skipped_;
    }
    while (true) {
      // The plain run up to the next quote, escape or control, in one piece.
      size_t from = at_;
      while (at_ < end_ && s_[at_] != '"' && s_[at_] != '\\' &&
             static_cast<unsigned char>(s_[at_]) >= 0x20)
        ++at_;
      // A value only checked is not copied.
      if (out != &skipped_) out->append(s_, from, at_ - from);
      if (at_ >= end_) return Fail("a string without its closing quote", error);
      char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return Fail("a control character in a string", error);
      char e = Peek();
      ++at_;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned c1;
          if (!Hex4(&c1, error)) return false;
          if (c1 >= 0xD800 && c1 <= 0xDBFF && Peek() == '\\' && at_ + 1 < end_ &&
              s_[at_ + 1] == 'u') {
            at_ += 2;
            unsigned c2;
            if (!Hex4(&c2, error)) return false;
            if (c2 >= 0xDC00 && c2 <= 0xDFFF) c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
            else PutUtf8(0xFFFD, out), c1 = c2;
          }
          PutUtf8(c1 >= 0xD800 && c1 <= 0xDFFF ? 0xFFFD : c1, out);
          break;
        }
        default: --at_; return Fail("an unknown escape in a string", error);
      }
    }
  }
  bool Value(std::string* error) {
    if (++depth_ > 64) return Fail("values nested too deep", error);
    Blanks();
    char c = Peek();
    bool ok;
    if (c == '"') {
      ok = String(nullptr, error);
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      Blanks();
      ok = true;
      if (Peek() == close) {
        ++at_;
      } else {
        while (ok) {
          Blanks();
          if (close == '}') {
            ok = String(nullptr, error) && (Blanks(), Expect(':', error));
            if (!ok) break;
          }
          ok = Value(error);
          if (!ok) break;
          Blanks();
          if (Peek() == ',') {
            ++at_;
            continue;
          }
          if (Peek() != close) {
            ok = Fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'", error);
            break;
          }
          ++at_;
          break;
        }
      }
    } else if (s_.compare(at_, 4, "null") == 0 || s_.compare(at_, 4, "true") == 0) {
      at_ += 4;
      ok = true;
    } else if (s_.compare(at_, 5, "false") == 0) {
      at_ += 5;
      ok = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t from = at_;
      while (at_ < end_ && strchr("+-.eE0123456789", s_[at_]) != nullptr) ++at_;
      ok = at_ > from;
    } else {
      ok = Fail("expected a JSON value", error);
    }
    --depth_;
    return ok;
  }

  const std::string& s_;
  size_t at_, end_;
  int depth_ = 0;
  std::string& name_;
  std::string skipped_;
};

}  // namespace

State JudgeAsOf(const RunLine& line, int64_t asOf, int64_t staleMinutes) {
  StatusRecord record;
  for (int k = 0; k < kKeyCount; ++k) {
    record.present[k] = line.present[k];
    record.value[k] = line.key[k];
  }
  // Which problem it was does not change the state.
  if (line.problems) record.Add(kBadValue, "in the earlier run");
  return Judge(record, line.key, asOf, staleMinutes).state;
}

bool RunLineReader::ReadLine(std::string* error) {
  text_.clear();
  while (true) {
    if (chunkAt_ == chunkEnd_) {
      if (ended_) return !text_.empty();
      chunkAt_ = 0;
      chunkEnd_ = fread(chunk_, 1, sizeof chunk_, file_);
      if (chunkEnd_ == 0) {
        // A read that failed is no end of the file: what was read so far
        // would pass for the whole earlier run.
        if (ferror(file_)) {
          *error = "cannot read the earlier run " + name_ + ": " + strerror(errno);
          return false;
        }
        ended_ = true;
        continue;
      }
    }
    const char* from = chunk_ + chunkAt_;
    const void* end = memchr(from, '\n', chunkEnd_ - chunkAt_);
    const size_t take = end ? size_t(static_cast<const char*>(end) - from) : chunkEnd_ - chunkAt_;
    // Refused as it grows past the limit, so that a file without line ends
    // (a device that never ends, a file of another kind) is never held whole.
    if (text_.size() + take > kMaxLine) {
      *error = name_ + " line " + std::to_string(line_ + 1) + ": longer than " +
               std::to_string(kMaxLine) + " bytes, no line of a run's JSON lines";
      return false;
    }
    text_.append(from, take);
    chunkAt_ += take + (end ? 1 : 0);
    if (end) return true;
  }
}

namespace {

// As new, but that the strings keep their room.
void Clear(RunLine* l) {
  l->record = false;
  l->asOf.clear();
  l->version.clear();
  l->staleDays = -1;
  l->desktops = 0;
  l->counted = false;
  for (uint64_t& n : l->states) n = 0;
  l->desktop.clear();
  l->path.clear();
  l->site.clear();
  l->stateSince.clear();
  l->hasState = false;
  l->state = kFileProblem;
  for (int k = 0; k < kKeyCount; ++k) {
    l->present[k] = false;
    l->key[k].clear();
  }
  l->problems = false;
}

}  // namespace

namespace {

// The number after `"name":` in a counts object as this program writes it;
// false when it is not there.
bool CountOf(const std::string& counts, const std::string& name, uint64_t* n) {
  const std::string key = "\"" + name + "\":";
  const size_t at = counts.find(key);
  if (at == std::string::npos) return false;
  size_t i = at + key.size();
  *n = 0;
  const size_t from = i;
  for (; i < counts.size() && counts[i] >= '0' && counts[i] <= '9' && i - from < 19; ++i)
    *n = *n * 10 + unsigned(counts[i] - '0');
  return i > from;
}

}  // namespace

void ReadCounts(const std::string& counts, RunLine* out) {
  uint64_t n = 0;
  if (CountOf(counts, "desktops", &n)) out->desktops = n;
  uint64_t sum = 0;
  bool all = out->desktops > 0;
  for (int s = 0; s < kStateCount && all; ++s) {
    all = CountOf(counts, kStateNames[s], &out->states[s]);
    sum += out->states[s];
  }
  // Counts that do not add up are no counts to go by.
  out->counted = all && sum == out->desktops;
}

bool RunLineReader::Next(RunLine* out, std::string* error) {
  static const char* const kWanted[] = {"record",      "as_of",    "version", "stale_days",
                                        "desktop",     "path",     "site",    "state",
                                        "state_since", "problems", "counts"};
  constexpr size_t kFixed = sizeof kWanted / sizeof kWanted[0];
  static_assert(kFixed + kKeyCount == sizeof fields_ / sizeof fields_[0], "a field for each");
  std::string_view wanted[kFixed + kKeyCount];
  for (size_t i = 0; i < kFixed; ++i) wanted[i] = kWanted[i];
  for (int k = 0; k < kKeyCount; ++k) wanted[kFixed + size_t(k)] = kKeyNames[k];
  error->clear();
  while (true) {
    if (!ReadLine(error)) return false;
    ++line_;
    size_t at = 0;
    // A mark that an editor put before the first line is no text.
    if (line_ == 1 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    if (text_.find_first_not_of(" \t\r", at) == std::string::npos) continue;
    auto where = [&](size_t column) {
      return name_ + " line " + std::to_string(line_) + " column " + std::to_string(column + 1) +
             ": ";
    };
    RunField* f = fields_;
    for (size_t i = 0; i < kFixed + kKeyCount; ++i) {
      f[i].found = f[i].string = false;
      f[i].value.clear();
    }
    LineParser parser(text_, at, text_.size(), &scratch_);
    std::string fault;
    // After a record with its time the desktops' keys are not needed (their
    // states are there, and the newest survey does not stand for the
    // run's time), so they are only checked, not kept.
    if (!parser.Object(wanted, dated_ ? kFixed : kFixed + kKeyCount, f, &fault)) {
      *error = where(parser.column()) + fault;
      return false;
    }
    const bool first = !any_;
    any_ = true;
    Clear(out);
    if (f[0].found) {
      if (!f[0].string || f[0].value != "run") {
        *error = where(at) + "a record of a kind this kolvane1-report does not know";
        return false;
      }
      // One record, before the desktops: a record further down is two
      // files run together, whose desktops would be counted as one run.
      if (!first) {
        *error = where(at) + "a run record after the first line";
        return false;
      }
      out->record = true;
      if (f[1].found && !(f[1].string && IsoToDigits(f[1].value, &out->asOf))) {
        *error = where(at) + "\"as_of\" is not a time YYYY-MM-DDTHH:MM";
        return false;
      }
      if (f[2].found && f[2].string) out->version = f[2].value;
      unsigned long days = 0;
      const std::string& n = f[3].value;
      if (f[3].found) {
        bool digits = !f[3].string && !n.empty() && n.size() <= 5 &&
                      n.find_first_not_of("0123456789") == n.npos;
        if (digits) days = std::stoul(n);
        if (!digits || days > 36500) {
          *error = where(at) + "\"stale_days\" is not a number of days from 0 to 36500";
          return false;
        }
        out->staleDays = int(days);
      }
      if (f[10].found && !f[10].string) ReadCounts(f[10].value, out);
      dated_ = !out->asOf.empty();
      return true;
    }
    const bool desktop = f[4].found && f[4].string;
    const bool state = f[7].found && f[7].string;
    // A line without a state is 1.0.0's: its problems and keys say the state.
    if (!desktop || (!state && !f[9].found)) {
      *error = where(at) + "no \"desktop\" or no \"state\": not the JSON lines of a run " +
               "of this kolvane1-report";
      return false;
    }
    // A run that writes a record writes every desktop's state.
    if (!state && dated_) {
      *error = where(at) + "no \"state\" in a run that begins with its record";
      return false;
    }
    out->desktop = f[4].value;
    if (f[5].string) out->path = f[5].value;
    if (f[6].string) out->site = f[6].value;
    if (state) {
      out->hasState = true;
      if (!ParseStateName(f[7].value, &out->state)) {
        *error = where(at) + "unknown state \"" + f[7].value + "\"";
        return false;
      }
    }
    if (f[8].found && f[8].string && !IsoToDigits(f[8].value, &out->stateSince)) {
      *error = where(at) + "\"state_since\" is not a time YYYY-MM-DDTHH:MM";
      return false;
    }
    out->problems = f[9].found && f[9].value.find_first_not_of(" \t[]") != std::string::npos;
    for (int k = 0; k < kKeyCount; ++k) {
      const RunField& v = f[kFixed + size_t(k)];
      out->present[k] = v.found && v.string;
      if (out->present[k]) out->key[k] = v.value;
    }
    return true;
  }
}

}  // namespace report
