/*
 * Loads the JSON lines of an earlier run and answers, for a desktop of the current run, which
 * state it had then. Read parses each line with a LineParser, packs the kept strings into pool_,
 * and only after the last line builds the index by name, whose keys are views into that pool. Find
 * looks a name up there and sets the flag in matched_ of the entry it settles on; Gone lists the
 * entries whose flag is still unset. The order is therefore one successful Read, then the Finds,
 * then Gone.
 */
#include "since.h"

#include <stdint.h>
#include <string.h>

#include "status_record.h"

namespace report {

namespace {

// Just enough JSON for one object a line: the strings of its top level are
// kept, every other value is checked and skipped.
class LineParser {
 public:
  // Columns count from the line's start, 0 for its first byte.
  LineParser(const std::string& text, size_t at, size_t end) : s_(text), at_(at), end_(end) {}

  // `wanted`: the names whose string values are kept, in `values` (null:
  // absent); every other value is only checked.
  bool Object(const char* const* wanted, const size_t* wantedLength, size_t count,
              std::string* values, bool* found, std::string* error) {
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
      // A slot equal to count means the name is not wanted; the search stops at the first match.
      size_t slot = count;
      for (size_t i = 0; i < count && slot == count; ++i)
        if (name_.size() == wantedLength[i] &&
            memcmp(name_.data(), wanted[i], wantedLength[i]) == 0)
          slot = i;
      // A wanted name whose value is no string, such as "path":null, goes to Value and leaves
      // found unset, so it counts as absent. A wanted string given twice keeps the later text,
      // because the slot is cleared first.
      if (Peek() == '"' && slot < count) {
        values[slot].clear();
        if (!String(&values[slot], error)) return false;
        found[slot] = true;
      } else if (!Value(error)) {
        return false;
      }
      Blanks();
      // A comma must be followed by another name: {"a":1,} fails in String with "expected a
      // string".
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
  // The end reads as '\0', which matches no character the grammar asks for, so callers can test
  // Peek without a bounds check of their own.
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
  // Builds the number four bits at a time: 20AC goes through 0x2, 0x20 and 0x20A to 0x20AC. On a
  // bad digit at_ stays on it, so the message gives that digit's column.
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
    std::string ignored;
    if (out == nullptr) out = &ignored;
    while (true) {
      // The plain run up to the next quote, escape or control, in one piece.
      size_t from = at_;
      while (at_ < end_ && s_[at_] != '"' && s_[at_] != '\\' &&
             static_cast<unsigned char>(s_[at_]) >= 0x20)
        ++at_;
      out->append(s_, from, at_ - from);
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
        // Stepping back puts the column on the escape letter, and brings at_ back to end_ when the
        // backslash was the line's last byte.
        default: --at_; return Fail("an unknown escape in a string", error);
      }
    }
  }
  bool Value(std::string* error) {
    // Value calls itself for nested arrays and objects, so the limit bounds the stack that a line
    // can use. The count is not restored on this failure, as the parser is dropped after the first
    // fault.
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
  std::string name_;
};

}  // namespace

bool Earlier::Read(const std::string& name, std::istream& in, std::string* error) {
  counts_.given = true;
  counts_.name = name;
  // Both tables, values, found and the pieces array below share one order; a name added to one
  // must be added to all of them, with its length.
  static const char* const kWanted[] = {"desktop", "state", "path", "site", "MailServer"};
  static const size_t kWantedLength[] = {7, 5, 4, 4, 10};
  std::string text, values[5];
  size_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    size_t at = 0;
    // A mark that an editor put before the first line is no text.
    if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    if (text.find_first_not_of(" \t\r", at) == std::string::npos) continue;
    // Fresh for each line, while values keeps its strings from line to line: a value may be read
    // only where found is set, or it could be an earlier line's.
    bool found[5] = {};
    LineParser parser(text, at, text.size());
    std::string fault;
    auto where = [&](size_t column) {
      return name + " line " + std::to_string(line) + " column " + std::to_string(column + 1) +
             ": ";
    };
    if (!parser.Object(kWanted, kWantedLength, 5, values, found, &fault)) {
      *error = where(parser.column()) + fault;
      return false;
    }
    State state;
    if (!found[0] || !found[1]) {
      *error = where(at) + "no \"desktop\" or no \"state\": not the JSON lines of a run " +
               "of this kolvane1-report";
      return false;
    }
    if (!ParseStateName(values[1], &state)) {
      *error = where(at) + "unknown state \"" + values[1] + "\"";
      return false;
    }
    // Offsets are 32 bits wide, so the pool stops at half their range, leaving the other half for
    // this line's values. The limit on entries keeps every index below kNone, which marks the end
    // of a chain.
    if (pool_.size() > UINT32_MAX / 2 || entries_.size() >= kNone - 1) {
      *error = where(at) + "more desktops than one run can compare with";
      return false;
    }
    Entry e;
    // The state has no piece because it is kept as an enum value. An absent path, site or server
    // gets length 0 and so reads back as empty.
    Piece* pieces[] = {&e.desktop, nullptr, &e.path, &e.site, &e.server};
    for (int i = 0; i < 5; ++i) {
      if (pieces[i] == nullptr) continue;
      pieces[i]->at = uint32_t(pool_.size());
      pieces[i]->length = found[i] ? uint32_t(values[i].size()) : 0;
      if (found[i]) pool_ += values[i];
    }
    e.state = state;
    e.next = kNone;
    entries_.push_back(e);
    ++counts_.states[state];
    ++counts_.desktops;
  }
  // getline also stops at the ordinary end of the file; only bad() tells a read error from that.
  if (in.bad()) {
    *error = "cannot read the earlier run " + name;
    return false;
  }
  // The views point into the pool, so they are taken once it is whole; the
  // entries of a name are chained in the file's order.
  byDesktop_.reserve(entries_.size());
  // Going backwards leaves the first entry as the head. For a name at entries 2, 5 and 7, 7 is
  // inserted, 5 takes its place with next 7, then 2 with next 5, so the chain runs 2, 5, 7.
  for (size_t i = entries_.size(); i-- > 0;) {
    auto inserted = byDesktop_.emplace(View(entries_[i].desktop), uint32_t(i));
    if (!inserted.second) {
      entries_[i].next = inserted.first->second;
      inserted.first->second = uint32_t(i);
    }
  }
  // Made only when everything was read, so Gone needs a Read that returned true. The flags are set
  // to false one by one, before any Find can run.
  matched_.reset(new std::atomic<bool>[entries_.size()]);
  for (size_t i = 0; i < entries_.size(); ++i) matched_[i] = false;
  return true;
}

// Changes nothing but the atomic flags, which is what lets threads share it once Read is done. The
// result points into kStateNames and needs no freeing.
const char* Earlier::Find(const std::string& desktop, const std::string& path) {
  auto it = byDesktop_.find(std::string_view(desktop));
  if (it == byDesktop_.end()) return nullptr;
  // A head without a successor is the name's only entry, so a desktop whose path has changed since
  // still matches.
  const bool once = entries_[it->second].next == kNone;
  for (uint32_t i = it->second; i != kNone; i = entries_[i].next) {
    if (once || View(entries_[i].path) == path) {
      matched_[i] = true;
      return kStateNames[entries_[i].state];
    }
  }
  return nullptr;
}

// Results come in the earlier file's order. A Find still to come could set a flag already passed
// here, so all Finds must have finished.
std::vector<Listed> Earlier::Gone() const {
  std::vector<Listed> gone;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (matched_[i]) continue;
    Listed l;
    l.desktop = std::string(View(entries_[i].desktop));
    l.site = std::string(View(entries_[i].site));
    l.server = std::string(View(entries_[i].server));
    l.fact = "not read in this run";
    l.from = entries_[i].state;
    // No state of this run exists for the desktop, hence -1, which is no State value.
    l.to = -1;
    gone.push_back(std::move(l));
  }
  return gone;
}

}  // namespace report
