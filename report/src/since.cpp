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
  LineParser(const std::string& text, size_t at, size_t end) : s_(text), at_(at), end_(end) {}

  bool Object(std::unordered_map<std::string, std::string>* strings, std::string* error) {
    Blanks();
    if (!Expect('{', error)) return false;
    Blanks();
    if (Peek() == '}') return ++at_, Rest(error);
    while (true) {
      std::string name, value;
      Blanks();
      if (!String(&name, error)) return false;
      Blanks();
      if (!Expect(':', error)) return false;
      Blanks();
      if (Peek() == '"') {
        if (!String(&value, error)) return false;
        (*strings)[name] = value;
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
    if (Peek() != c) return Fail(c == '{'   ? "expected '{', a JSON object"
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
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Fail("a \\u escape needs four hexadecimal digits", error);
      *n = *n << 4 | unsigned(d);
    }
    return true;
  }
  bool String(std::string* out, std::string* error) {
    if (Peek() != '"') return Fail("expected a string", error);
    ++at_;
    while (true) {
      if (at_ >= end_) return Fail("a string without its closing quote", error);
      char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character in a string", error);
      if (c != '\\') {
        *out += c;
        continue;
      }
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
          if (c1 >= 0xD800 && c1 <= 0xDBFF && Peek() == '\\' && at_ + 1 < end_ && s_[at_ + 1] == 'u') {
            at_ += 2;
            unsigned c2;
            if (!Hex4(&c2, error)) return false;
            if (c2 >= 0xDC00 && c2 <= 0xDFFF) c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
            else PutUtf8(0xFFFD, out), c1 = c2;
          }
          PutUtf8(c1 >= 0xD800 && c1 <= 0xDFFF ? 0xFFFD : c1, out);
          break;
        }
        default:
          --at_;
          return Fail("an unknown escape in a string", error);
      }
    }
  }
  bool Value(std::string* error) {
    if (++depth_ > 64) return Fail("values nested too deep", error);
    Blanks();
    char c = Peek();
    bool ok;
    if (c == '"') {
      std::string ignored;
      ok = String(&ignored, error);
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
            std::string ignored;
            ok = String(&ignored, error) && (Blanks(), Expect(':', error));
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
};

}  // namespace

bool Earlier::Read(const std::string& name, const std::string& text, std::string* error) {
  counts_.given = true;
  counts_.name = name;
  size_t at = 0, line = 0;
  // A mark that an editor put before the first line is no text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < text.size()) {
    ++line;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t lineStart = at;
    bool blank = text.find_first_not_of(" \t\r", at) >= end;
    if (!blank) {
      std::unordered_map<std::string, std::string> strings;
      LineParser parser(text, at, end);
      std::string fault;
      auto where = [&](size_t column) {
        return name + " line " + std::to_string(line) + " column " +
               std::to_string(column - lineStart + 1) + ": ";
      };
      if (!parser.Object(&strings, &fault)) {
        *error = where(parser.column()) + fault;
        return false;
      }
      State state;
      auto desktop = strings.find("desktop"), stateText = strings.find("state");
      if (desktop == strings.end() || stateText == strings.end()) {
        *error = where(lineStart) + "no \"desktop\" or no \"state\": not the JSON lines of a run " +
                 "of this kolvane1-report";
        return false;
      }
      if (!ParseStateName(stateText->second, &state)) {
        *error = where(lineStart) + "unknown state \"" + stateText->second + "\"";
        return false;
      }
      Entry e{desktop->second, strings["path"], strings["site"], strings["MailServer"], state};
      byDesktop_[e.desktop].push_back(entries_.size());
      entries_.push_back(std::move(e));
      ++counts_.states[state];
      ++counts_.desktops;
    }
    at = end + 1;
  }
  matched_.reset(new std::atomic<bool>[entries_.size()]);
  for (size_t i = 0; i < entries_.size(); ++i) matched_[i] = false;
  return true;
}

const char* Earlier::Find(const std::string& desktop, const std::string& path) {
  auto it = byDesktop_.find(desktop);
  if (it == byDesktop_.end()) return nullptr;
  const std::vector<size_t>& same = it->second;
  for (size_t i : same) {
    if (same.size() == 1 || entries_[i].path == path) {
      matched_[i] = true;
      return kStateNames[entries_[i].state];
    }
  }
  return nullptr;
}

std::vector<Listed> Earlier::Gone() const {
  std::vector<Listed> gone;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (matched_[i]) continue;
    Listed l;
    l.desktop = entries_[i].desktop;
    l.site = entries_[i].site;
    l.server = entries_[i].server;
    l.fact = "not read in this run";
    l.from = entries_[i].state;
    l.to = -1;
    gone.push_back(l);
  }
  return gone;
}

}  // namespace report
