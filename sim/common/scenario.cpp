// Reading and checking a scenario file. Every field is checked for its type
// and every unknown field is refused, each error naming its JSON path, so a
// mistyped expectation cannot pass silently.
#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/common/ascii_case.h"
#include "sim_time.h"

namespace scenario {
namespace {

using json = nlohmann::json;

// Turns the JSON text of a scenario into a Scenario value, or throws Error at the first thing it
// can't accept. ParseScenario runs the parser with DuplicateKeyCheck watching, then hands one
// top-level Reader to the section readers in turn. A Node pairs a JSON value with its path; a
// Reader wraps an object's Node and remembers the keys asked for, so Done() must come after the
// last Get. ReadClock has to run first, because ReadTime uses the clock start and zone offset it
// stores in the shared Scenario.
const char* TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

// How many single-character edits turn one name into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The known name closest to a mistyped one, if it is close enough to be
// what was meant; empty otherwise.
std::string Nearest(const std::string& found, const std::vector<std::string>& known) {
  std::string best;
  // The limit is a third of the name's length but at least 2; the added 1 lets the strict
  // comparison below admit a distance equal to it. A 5-letter name may be 2 edits off, a 12-letter
  // one 4. On a tie the earlier name wins.
  size_t bestDistance = std::max<size_t>(2, found.size() / 3) + 1;
  for (const std::string& k : known) {
    size_t d = EditDistance(found, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

// Three names give "a", "b" or "c"; an empty list gives an empty text.
std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + ("\"" + names[i] + "\"");
  return out;
}

// "did you mean" and the allowed values, for a value that is none of them.
std::string NotOneOf(const std::string& found, const std::vector<std::string>& allowed) {
  std::string near = Nearest(found, allowed);
  return "found \"" + found + "\"" + (near.empty() ? "" : " (did you mean \"" + near + "\"?)") +
         "; allowed: " + QuotedList(allowed);
}

// Node::Object() returns a Reader and Reader holds a Node, so the name is declared first and the
// body of Object() follows both classes.
class Reader;

// One JSON value and where it stands in the file.
struct Node {
  const json& j;
  std::string path;
  const Scenario* sc;  // for times relative to the clock

  [[noreturn]] void Fail(const std::string& what) const {
    throw Error(sc->name + ": " + path + ": " + what);
  }
  [[noreturn]] void WrongType(const char* wanted) const {
    Fail(std::string("expected ") + wanted + ", found " + TypeName(j));
  }
  bool IsNull() const { return j.is_null(); }
  std::string Text() const {
    if (!j.is_string()) WrongType("a text");
    return j.get<std::string>();
  }
  bool Bool() const {
    if (!j.is_boolean()) WrongType("a boolean (true or false)");
    return j.get<bool>();
  }
  // Both bounds are inclusive. A number written as 5.0 or 1e3 is held as floating point by the
  // JSON library and refused as the wrong type, even though its value is whole.
  int64_t Int(int64_t lo, int64_t hi) const {
    if (!j.is_number_integer()) WrongType("a whole number");
    int64_t v;
    // The library holds parsed non-negative integers as unsigned, so one above the int64_t maximum
    // must be caught before the cast, or a wrong number would be tested against the bounds.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) Fail("number out of range");
      v = int64_t(u);
    } else {
      v = j.get<int64_t>();
    }
    if (v < lo || v > hi)
      Fail("number " + std::to_string(v) + " out of range " + std::to_string(lo) + " to " +
           std::to_string(hi));
    return v;
  }
  size_t Size() const {
    if (!j.is_array()) WrongType("an array");
    return j.size();
  }
  // i must be below Size(), as operator[] on a const json array does no range check.
  Node At(size_t i) const { return Node{j[i], path + "[" + std::to_string(i) + "]", sc}; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (size_t i = 0, n = Size(); i < n; ++i) out.push_back(At(i).Text());
    return out;
  }
  std::vector<int64_t> Ints(int64_t lo, int64_t hi) const {
    std::vector<int64_t> out;
    for (size_t i = 0, n = Size(); i < n; ++i) out.push_back(At(i).Int(lo, hi));
    return out;
  }
  Reader Object() const;
};

// The fields of one JSON object; Done() refuses those nobody asked for.
class Reader {
 public:
  Reader(const Node& node) : node_(node) {
    if (!node.j.is_object()) node.WrongType("an object");
  }
  std::optional<Node> Get(const char* key) {
    // Recorded before the lookup, so an optional field that is absent still counts as known when
    // Done() makes its suggestion or list.
    seen_.insert(key);
    auto it = node_.j.find(key);
    // A field written as null is found and returned; only a missing key gives nullopt. Callers
    // that give null a meaning test IsNull(), and the typed getters refuse it.
    if (it == node_.j.end()) return std::nullopt;
    return Node{*it, node_.path + "." + key, node_.sc};
  }
  Node Need(const char* key) {
    auto n = Get(key);
    if (!n) node_.Fail(std::string("missing field \"") + key + "\"");
    return *n;
  }
  // Every member, in file order, for objects used as maps.
  std::vector<std::pair<std::string, Node>> Members() {
    std::vector<std::pair<std::string, Node>> out;
    for (auto it = node_.j.begin(); it != node_.j.end(); ++it) {
      // In a map the keys are data and none can be unknown, so marking them here makes a later
      // Done() unnecessary.
      seen_.insert(it.key());
      out.emplace_back(it.key(), Node{it.value(), node_.path + "[\"" + it.key() + "\"]", node_.sc});
    }
    return out;
  }
  // Call it after the last Get or Need, since a field asked for later would be refused here as
  // unknown.
  void Done() const {
    for (auto it = node_.j.begin(); it != node_.j.end(); ++it) {
      if (seen_.count(it.key())) continue;
      std::vector<std::string> known(seen_.begin(), seen_.end());
      std::string near = Nearest(it.key(), known);
      node_.Fail("unknown field \"" + it.key() + "\"" +
                 (near.empty() ? "; known fields here: " + QuotedList(known)
                               : " (did you mean \"" + near + "\"?)"));
    }
  }
  const Node& node() const { return node_; }

 private:
  Node node_;
  std::set<std::string> seen_;
};

Reader Node::Object() const { return Reader(*this); }

// The folder tokens a text may hold, checked so that a mistyped one is not
// passed on to the extension as it stands.
void CheckTokens(const Node& n, const std::string& text, const std::vector<std::string>& tokens) {
  // A token is "<", at least one letter, digit or underscore, then ">"; other uses such as "a < b"
  // or "<>" pass as plain text. The comparison is exact, so "<Data>" is refused with "<data>"
  // suggested. Searching on from open + 1 means the second "<" of "<<data>" is still checked.
  for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    size_t close = open + 1;
    while (close < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[close])) || text[close] == '_'))
      ++close;
    if (close == open + 1 || close >= text.size() || text[close] != '>') continue;
    std::string token = text.substr(open, close + 1 - open);
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end())
      n.Fail("unknown token " + token + " in \"" + text + "\": " + NotOneOf(token, tokens));
  }
}

std::string TextOr(Reader& r, const char* key, const std::string& fallback) {
  auto n = r.Get(key);
  return n ? n->Text() : fallback;
}
bool BoolOr(Reader& r, const char* key, bool fallback) {
  auto n = r.Get(key);
  return n ? n->Bool() : fallback;
}
// The bounds apply to a value in the file, not to the fallback, so a default may lie outside them,
// as nth in ReadFaults does. A field written as null is refused and doesn't give the fallback.
int64_t IntOr(Reader& r, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  auto n = r.Get(key);
  return n ? n->Int(lo, hi) : fallback;
}

// A local date and time "YYYY-MM-DDTHH:MM:SS", as seconds of that wall clock.
int64_t LocalDateTime(const Node& t) {
  std::string text = t.Text();
  int v[6];
  // Two checks give two messages: one for a text of the wrong shape, one with the reason why a
  // well-formed date doesn't exist. The result is still local time; callers apply the zone offset
  // and kStampBias.
  if (!simtime::SplitLocal(text.c_str(), v))
    t.Fail("expected a date and time \"YYYY-MM-DDTHH:MM:SS\", found \"" + text + "\"");
  if (const char* why = simtime::LocalDateProblem(v))
    t.Fail("\"" + text + "\" is no real date and time: " + why);
  int64_t seconds = 0;
  simtime::ParseLocal(text.c_str(), &seconds);
  return seconds;
}

// A time: "YYYY-MM-DDTHH:MM:SS" (only where `bareText`), or one of the
// objects {"time": text}, {"ago": seconds}, {"after": seconds},
// {"words": [word0, word1]}.
Stamp ReadTime(const Node& n, bool bareText) {
  const Scenario& sc = *n.sc;
  // Local time minus the zone offset is UTC: with an offset of 120 minutes, 12:00:00 becomes
  // 10:00:00. Adding kStampBias puts the result on the same base as clockStart.
  auto fromLocal = [&](const Node& t) {
    return LocalDateTime(t) - int64_t(sc.tzOffsetMinutes) * 60 + simtime::kStampBias;
  };
  if (bareText && n.j.is_string()) return fromLocal(n);
  if (!n.j.is_object())
    n.WrongType(bareText ? "a date and time text or a time object" : "a time object");
  Reader r = n.Object();
  auto t = r.Get("time");
  auto ago = r.Get("ago");
  auto after = r.Get("after");
  auto words = r.Get("words");
  // Done before the count below, so a misspelt "agoo" is reported as an unknown field and not as a
  // missing choice.
  r.Done();
  if (int(t.has_value()) + int(ago.has_value()) + int(after.has_value()) + int(words.has_value()) !=
      1)
    n.Fail("a time object holds exactly one of \"time\", \"ago\", \"after\", \"words\"");
  const int64_t range = int64_t(1) << 40;
  if (t) return fromLocal(*t);
  // Negative values are accepted: {"ago": -60} is the same moment as {"after": 60}.
  if (ago) return sc.clockStart - ago->Int(-range, range);
  if (after) return sc.clockStart + after->Int(-range, range);
  if (words->Size() != 2) words->Fail("expected two words");
  // The words are taken as they stand, with no zone offset or bias. Word 0 is the low half, so [5,
  // 1] gives 4294967301.
  uint64_t w0 = uint64_t(words->At(0).Int(0, 0xFFFFFFFFll));
  uint64_t w1 = uint64_t(words->At(1).Int(0, 0xFFFFFFFFll));
  return Stamp(w0 | (w1 << 32));
}

// Word 1 comes first in the text: "0000000A:00000010" gives word1 = 10 and word0 = 16. Hex digits
// of either case are accepted.
ReplicaId ReadReplicaId(const Node& n) {
  std::string t = n.Text();
  auto hex8 = [&](size_t from, uint32_t* out) {
    uint32_t v = 0;
    for (size_t i = from; i < from + 8; ++i) {
      char c = t[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
  };
  ReplicaId id;
  // The length test must come first: it stops the evaluation before hex8 can index past the end of
  // a shorter text.
  if (t.size() != 17 || t[8] != ':' || !hex8(0, &id.word1) || !hex8(9, &id.word0))
    n.Fail("expected a replica ID \"XXXXXXXX:XXXXXXXX\" (word 1, colon, word 0), found \"" + t +
           "\"");
  return id;
}

// Returns the name with forward slashes, whichever kind the scenario used. A leading slash or a
// drive prefix such as "C:" makes it not relative.
std::string CheckRelativeName(const Node& n) {
  std::string name = n.Text();
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':'))
    n.Fail("expected a relative name, found \"" + n.Text() + "\"");
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" start reaches 2, the size, and
  // the last part is empty. With < the loop would stop after "a".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      n.Fail("a name may not hold empty, \".\" or \"..\" parts: \"" + n.Text() + "\"");
    start = end + 1;
  }
  return name;
}

void ReadClock(Reader& top, Scenario& sc) {
  auto clock = top.Get("clock");
  int64_t start = 0;
  if (!simtime::ParseLocal("2025-06-01T12:00:00", &start)) throw Error("internal: default clock");
  if (clock) {
    Reader r = clock->Object();
    if (auto tz = r.Get("tz_offset_minutes"))
      sc.tzOffsetMinutes = int32_t(tz->Int(-14 * 60, 14 * 60));
    if (auto s = r.Get("start")) start = LocalDateTime(*s);
    r.Done();
  }
  // The offset is applied once both fields are read, so their order in the file doesn't matter and
  // the default start is shifted too: with 120 minutes, 12:00:00 local is 10:00:00 UTC.
  sc.clockStart = start - int64_t(sc.tzOffsetMinutes) * 60 + simtime::kStampBias;
}

void ReadClient(Reader& top, Scenario& sc) {
  auto node = top.Get("client");
  // The fallbacks below apply only when the object is present; without it Client keeps its own
  // initial values.
  if (!node) return;
  Reader r = node->Object();
  Client& c = sc.client;
  if (auto d = r.Get("data_dir")) {
    // Three cases: null sets the empty flag, a name replaces the default, and a missing field
    // changes nothing. program_dir works the same way.
    if (d->IsNull()) c.dataDirEmpty = true;
    else c.dataDir = CheckRelativeName(*d);
  }
  c.dataDirTrailingSeparator = BoolOr(r, "data_dir_trailing_separator", false);
  c.dataDirLength = uint32_t(IntOr(r, "data_dir_length", 0, 0, 260));
  if (auto d = r.Get("program_dir")) {
    if (d->IsNull()) c.programDirEmpty = true;
    else c.programDir = CheckRelativeName(*d);
  }
  c.programDirTrailingSeparator = BoolOr(r, "program_dir_trailing_separator", false);
  if (auto d = r.Get("system_dir")) c.systemDir = CheckRelativeName(*d);
  if (auto u = r.Get("user")) {
    if (u->IsNull()) c.hasUser = false;
    else c.user = u->Text();
    if (c.user.size() > 256) u->Fail("a user name has at most 256 characters");
  }
  if (auto cfg = r.Get("config")) {
    Reader m = cfg->Object();
    for (auto& [k, v] : m.Members()) c.config.emplace_back(k, v.Text());
  }
  if (auto et = r.Get("error_texts")) {
    Reader m = et->Object();
    for (auto& [k, v] : m.Members()) {
      char* end = nullptr;
      unsigned long code = std::strtoul(k.c_str(), &end, 10);
      // The empty key needs its own test, because strtoul reads it as 0 and leaves end on the
      // terminator, so it would pass as code 0. *end catches trailing characters, as in "259x".
      if (k.empty() || *end != '\0' || code > 0xFFFF)
        v.Fail("an error text is keyed by its status code, 0 to 65535, in decimal; found \"" + k +
               "\"");
      // null is stored as nullopt, which keeps it apart from an empty text.
      c.errorTexts.emplace_back(uint16_t(code),
                                v.IsNull() ? std::nullopt : std::optional<std::string>(v.Text()));
    }
  }
  c.mainEntryCalls = uint32_t(IntOr(r, "main_entry_calls", 1, 0, 100));
  r.Done();
}

void ReadFiles(Reader& top, Scenario& sc) {
  auto node = top.Get("files");
  if (!node) return;
  for (size_t i = 0, n = node->Size(); i < n; ++i) {
    Reader r = node->At(i).Object();
    File f;
    Node dir = r.Need("dir");
    Node name = r.Need("name");
    auto text = r.Get("text");
    auto lines = r.Get("lines");
    auto directory = r.Get("directory");
    r.Done();
    f.dir = dir.Text();
    if (f.dir != "program" && f.dir != "system" && f.dir != "data" && f.dir != "work")
      dir.Fail(NotOneOf(f.dir, {"program", "system", "data", "work"}));
    f.name = CheckRelativeName(name);
    // An explicit false counts like an absent field, so it may stand beside "text" or "lines".
    // With none of the three, no text is added to the file.
    f.directory = directory && directory->Bool();
    if (int(text.has_value()) + int(lines.has_value()) + int(f.directory) > 1)
      r.node().Fail("a file has \"text\", \"lines\" or \"directory\", only one of them");
    if (text) f.text = text->Text();
    // The last line gets its line end too: ["a", "b"] becomes a, CR LF, b, CR LF. A file without a
    // final line break needs "text" instead.
    if (lines)
      for (auto& l : lines->Texts()) f.text += l + "\r\n";
    sc.files.push_back(f);
  }
}

// Lets a single value be written without brackets: "x" and ["x"] both give a list of one.
std::vector<std::string> ValueList(const Node& v) {
  if (v.j.is_string()) return {v.Text()};
  return v.Texts();
}

void ReadServers(Reader& top, Scenario& sc) {
  auto node = top.Get("servers");
  if (!node) return;
  Reader m = node->Object();
  // The object's keys are the server names, so DuplicateKeyCheck has already refused a name spelt
  // the same way twice.
  for (auto& [name, sn] : m.Members()) {
    Server s;
    s.name = name;
    Reader r = sn.Object();
    if (auto users = r.Get("users")) {
      for (size_t i = 0, n = users->Size(); i < n; ++i) {
        Reader u = users->At(i).Object();
        User user;
        user.name = u.Need("name").Text();
        if (auto a = u.Get("aliases")) user.aliases = a->Texts();
        if (auto items = u.Get("items")) {
          Reader im = items->Object();
          for (auto& [k, v] : im.Members()) user.items.push_back(Item{k, ValueList(v)});
        }
        u.Done();
        s.users.push_back(user);
      }
    }
    if (auto dbs = r.Get("databases")) {
      for (size_t i = 0, n = dbs->Size(); i < n; ++i) {
        Reader d = dbs->At(i).Object();
        ServerDatabase db;
        db.path = d.Need("path").Text();
        db.id = ReadReplicaId(d.Need("replica_id"));
        d.Done();
        s.databases.push_back(db);
      }
    }
    s.latencyMs = uint32_t(IntOr(r, "latency_ms", 0, 0, 3600 * 1000));
    if (auto cl = r.Get("cluster")) {
      // null is treated like a missing field, while [] makes the server clustered with an empty
      // list.
      if (!cl->IsNull()) {
        s.clustered = true;
        s.cluster = cl->Texts();
        // 65535 is the largest length that 16 bits can hold. Going through At(i) puts the entry's
        // index in the error path.
        for (size_t i = 0; i < s.cluster.size(); ++i)
          if (s.cluster[i].size() > 65535)
            cl->At(i).Fail("a list entry has at most 65535 characters");
      }
    }
    r.Done();
    sc.servers.push_back(s);
  }
}

void ReadLocalDatabases(Reader& top, Scenario& sc) {
  auto node = top.Get("local_databases");
  if (!node) return;
  for (size_t i = 0, n = node->Size(); i < n; ++i) {
    Reader r = node->At(i).Object();
    LocalDatabase db;
    db.path = r.Need("path").Text();
    db.id = ReadReplicaId(r.Need("replica_id"));
    if (auto h = r.Get("history")) {
      // null clears hasHistory, while [] leaves it alone and adds no entries, so no history and an
      // empty history stay distinct.
      if (h->IsNull()) {
        db.hasHistory = false;
      } else {
        for (size_t k = 0, m = h->Size(); k < m; ++k)
          db.history.push_back(ReadTime(h->At(k), true));
      }
    }
    if (auto notes = r.Get("notes")) {
      for (size_t k = 0, m = notes->Size(); k < m; ++k) {
        Reader nr = notes->At(k).Object();
        Note note;
        note.id = uint32_t(nr.Need("id").Int(1, 0xFFFFFFFFll));
        note.noteClass = uint16_t(IntOr(nr, "class", 1, 0, 0xFFFF));
        if (auto rf = nr.Get("result_flags")) note.resultFlags = int(rf->Int(0, 255));
        if (auto items = nr.Get("items")) {
          Reader im = items->Object();
          for (auto& [name, v] : im.Members()) {
            NoteItem item;
            item.name = name;
            // The JSON type picks the kind of item. A string is a text item even if it looks like
            // a date, so a time needs an object such as {"ago": 3600} and ReadTime gets bareText
            // false. History entries hold nothing but times and may use the bare form.
            if (v.j.is_string()) {
              item.text = v.Text();
            } else if (v.j.is_object()) {
              item.isTime = true;
              item.time = ReadTime(v, false);
            } else {
              v.WrongType("a text or a time object");
            }
            note.items.push_back(item);
          }
        }
        nr.Done();
        db.notes.push_back(note);
      }
    }
    r.Done();
    sc.localDatabases.push_back(db);
  }
}

void ReadFaults(Reader& top, Scenario& sc) {
  auto node = top.Get("faults");
  if (!node) return;
  const auto& ops = FaultOperations();
  for (size_t i = 0, n = node->Size(); i < n; ++i) {
    Reader r = node->At(i).Object();
    Fault f;
    Node op = r.Need("op");
    f.op = op.Text();
    // OcMemUnlock and OcMemFree are not in this list: their calls can be counted under "expect",
    // but they can't be made to fail.
    if (std::find(ops.begin(), ops.end(), f.op) == ops.end())
      op.Fail("not a client operation that can be made to fail: " + NotOneOf(f.op, ops));
    if (auto a = r.Get("arg")) {
      // Keeps an empty argument apart from none given.
      f.hasArg = true;
      f.arg = a->Text();
      CheckTokens(*a, f.arg, FolderTokens());
    }
    // The default is the value sim_api.h gives OC_SIM_ERR_INJECTED. The range starts at 1, so a
    // fault with status 0 is refused.
    f.status = uint16_t(IntOr(r, "status", 1999, 1, 0xFFFF));
    // An absent nth is stored as 0, which the file can't write itself because the range starts at
    // 1.
    f.nth = uint32_t(IntOr(r, "nth", 0, 1, 1000000));
    f.fill = BoolOr(r, "fill", false);
    r.Done();
    sc.faults.push_back(f);
  }
}

void ReadEvents(Reader& top, Scenario& sc) {
  auto node = top.Get("events");
  if (!node) return;
  for (size_t i = 0, n = node->Size(); i < n; ++i) {
    Reader r = node->At(i).Object();
    Event e;
    auto at = r.Get("at");
    auto notify = r.Get("notify");
    auto via = r.Get("via");
    auto mainEntry = r.Get("main_entry");
    auto path = r.Get("path");
    auto threads = r.Get("threads");
    auto repeat = r.Get("repeat");
    auto tick = r.Get("tick");
    r.Done();
    if (at) {
      e.hasAt = true;
      e.at = int32_t(at->Int(-1000000000, 1000000000));
    }
    e.mainEntry = mainEntry && mainEntry->Bool();
    if (e.mainEntry == notify.has_value())
      r.node().Fail("an event has either \"notify\" or \"main_entry\": true");
    if (notify) {
      // Any number the client could send: it reaches the handlers registered
      // for it, and none when the extension registered none.
      e.notify = uint16_t(notify->Int(0, 0xFFFF));
      e.via = e.notify;
    }
    if (via) {
      if (!notify) via->Fail("\"via\" goes with \"notify\"");
      e.via = uint16_t(via->Int(0, 0xFFFF));
    }
    if (path) {
      if (e.mainEntry) path->Fail("a MainEntryPoint call takes no path");
      e.hasPath = true;
      if (path->IsNull()) e.pathNull = true;
      else {
        e.path = path->Text();
        CheckTokens(*path, e.path, FolderTokens());
      }
    }
    if (threads) e.threads = uint32_t(threads->Int(1, 64));
    if (repeat) e.repeat = uint32_t(repeat->Int(1, 10000000));
    if (tick) e.tick = int32_t(tick->Int(0, 86400 * 365));
    if (e.mainEntry && (threads || repeat || tick))
      r.node().Fail("a MainEntryPoint call has no \"threads\", \"repeat\" or \"tick\"");
    sc.events.push_back(e);
  }
}

void ReadExpect(Reader& top, Scenario& sc) {
  auto node = top.Get("expect");
  if (!node) return;
  // Set for an empty object too, so {} differs from leaving "expect" out.
  sc.hasExpect = true;
  Expect& x = sc.expect;
  Reader r = node->Object();
  const int64_t big = int64_t(1) << 40;
  if (auto n = r.Get("entry_results")) x.entryResults = n->Ints(0, 0xFFFF);
  if (auto n = r.Get("status")) {
    Reader m = n->Object();
    for (auto& [k, v] : m.Members()) {
      // A null value is kept as nullopt beside its key, apart from an empty text, and has no
      // tokens to check.
      x.status.emplace_back(k, v.IsNull() ? std::nullopt : std::optional<std::string>(v.Text()));
      if (!v.IsNull()) CheckTokens(v, v.Text(), FolderTokens());
    }
  }
  if (auto n = r.Get("status_keys")) x.statusKeys = n->Texts();
  if (auto n = r.Get("status_text")) {
    x.statusText = n->Text();
    CheckTokens(*n, *x.statusText, FolderTokens());
  }
  if (auto n = r.Get("no_status_file")) x.noStatusFile = n->Bool();
  // Checking through At(i) gives a bad token its index in the path, as in $.expect.log[3].
  auto messages = [](const Node& n) {
    std::vector<std::string> texts = n.Texts();
    for (size_t i = 0; i < texts.size(); ++i) CheckTokens(n.At(i), texts[i], FolderTokens());
    return texts;
  };
  if (auto n = r.Get("log")) x.log = messages(*n);
  if (auto n = r.Get("log_includes")) x.logIncludes = messages(*n);
  if (auto n = r.Get("log_excludes")) x.logExcludes = messages(*n);
  if (auto n = r.Get("surveys")) x.surveys = n->Int(0, big);
  if (auto n = r.Get("calls")) {
    Reader m = n->Object();
    const auto& ops = FaultOperations();
    for (auto& [k, v] : m.Members()) {
      // The fault operations plus the two named here are the set that CountedOperations() lists in
      // the message, so a newly counted operation must be added in both places.
      if (std::find(ops.begin(), ops.end(), k) == ops.end() && k != "OcMemUnlock" &&
          k != "OcMemFree")
        v.Fail("not a client operation whose calls are counted: " +
               NotOneOf(k, CountedOperations()));
      x.calls.emplace_back(k, v.Int(0, big));
    }
  }
  if (auto n = r.Get("notify_results")) x.notifyResults = n->Ints(0, 0xFFFF);
  r.Done();
  // An absent field counts as false; an explicit true is what conflicts with the status
  // expectations.
  if (x.noStatusFile.value_or(false) && (!x.status.empty() || x.statusKeys || x.statusText))
    r.node().Fail("\"no_status_file\": true leaves nothing to compare in the status file");
}

// A JSON object with the same key twice would silently keep only the last
// one; the parser is watched as it goes, so the file's own reading of it is
// refused instead.
class DuplicateKeyCheck {
 public:
  explicit DuplicateKeyCheck(const std::string& name) : name_(name) {}

  // json::parse calls this as it reads, and returning true keeps the value. frames_ mirrors the
  // open objects and arrays. Since the check runs during parsing, a duplicate key ahead of a
  // syntax error is reported first.
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: frames_.push_back(Frame{true, {}, {}, 0}); break;
      case json::parse_event_t::array_start: frames_.push_back(Frame{false, {}, {}, 0}); break;
      case json::parse_event_t::key: {
        Frame& top = frames_.back();
        top.key = parsed.get<std::string>();
        // The same key in another object is fine, because that object has its own Frame. The Error
        // leaves json::parse and isn't caught by ParseScenario, which catches parse_error.
        if (!top.keys.insert(top.key).second)
          throw Error(name_ + ": " + Path() + ": the field \"" + top.key +
                      "\" appears twice in one object");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The order matters: the closed container is itself an element of what holds it, so its
        // frame must go before the enclosing array's index moves on.
        frames_.pop_back();
        NextElement();
        break;
      case json::parse_event_t::value: NextElement(); break;
    }
    return true;
  }

 private:
  // object tells which of the others applies: keys and the latest key for an object, the current
  // element's index for an array.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    size_t index = 0;
  };

  void NextElement() {
    // frames_ is empty once the root value has ended. In an object there is nothing to count, as
    // the next key event sets the position.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  // The path of the innermost open object.
  std::string Path() const {
    std::string path = "$";
    // The last frame is left out because the message names its key separately. For "at" repeated
    // in the second event, the frames are the root with key "events", the array with index 1 and
    // the event itself, giving $.events[1].
    for (size_t i = 0; i + 1 < frames_.size(); ++i)
      path +=
          frames_[i].object ? "." + frames_[i].key : "[" + std::to_string(frames_[i].index) + "]";
    return path;
  }

  std::string name_;
  std::vector<Frame> frames_;
};

}  // namespace

namespace {
// The one list of tokens: what the parser accepts is what gets expanded.
const std::pair<const char*, std::string Folders::*> kFolderTokens[] = {
    {"<data>", &Folders::data},
    {"<program>", &Folders::program},
    {"<work>", &Folders::work},
    {"<system>", &Folders::system},
};
}  // namespace

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const std::vector<std::string>& FolderTokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> all;
    for (auto& t : kFolderTokens) all.push_back(t.first);
    return all;
  }();
  return tokens;
}

std::string ExpandFolders(std::string text, const Folders& folders) {
  for (auto& [token, member] : kFolderTokens) {
    // Trailing separators are cut because the text brings its own: with the folder "/w/data/",
    // "<data>/x" becomes "/w/data/x" and not "/w/data//x".
    std::string value = folders.*member;
    while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
    const std::string name = token;
    // Searching on after the folder keeps a folder that holds a token from
    // being expanded again.
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

// Serves the checks of both "faults" and "expect.calls" and is the base of CountedOperations(), so
// a name added here is accepted in both sections.
const std::vector<std::string>& FaultOperations() {
  static const std::vector<std::string> ops = {
      "OcCreateExtensionId", "OcRegisterHandler", "OcDataDirectory",   "OcProgramDirectory",
      "OcConfigVariable",    "OcUserName",        "OcErrorText",       "OcTimeBreakdown",
      "OcTimeToText",        "OcMemLock",         "OcDirectoryLookup", "OcLookupNextName",
      "OcLookupNextMatch",   "OcLookupItemText",  "OcNetworkPath",     "OcDbOpen",
      "OcDbClose",           "OcDbReplicaInfo",   "OcDbFindByReplica", "OcReplicationHistory",
      "OcFormulaCompile",    "OcDbSearch",        "OcNoteOpen",        "OcNoteClose",
      "OcNoteItemText",      "OcNoteItemTime",    "OcClusterMates",    "OcListCount",
      "OcListEntry"};
  return ops;
}

const std::vector<std::string>& CountedOperations() {
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> all = FaultOperations();
    all.push_back("OcMemUnlock");
    all.push_back("OcMemFree");
    return all;
  }();
  return ops;
}

Scenario ParseScenario(const std::string& text, const std::string& name) {
  json doc;
  try {
    doc = json::parse(text, DuplicateKeyCheck(name));
  } catch (const json::parse_error& e) {
    // Count lines and columns up to the byte the parser stopped at.
    size_t stop = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < stop; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    // Cuts off the library's exception prefix and its own position, keeping what follows the first
    // ": " after "parse error". If that isn't found, the whole text is used.
    size_t colon = what.find(": ", what.find("parse error"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    throw Error(name + ":" + std::to_string(line) + ":" + std::to_string(column) +
                ": JSON syntax error: " + reason);
  }
  Scenario sc;
  // Must be set before anything is read, since Fail() starts its messages with sc->name.
  sc.name = name;
  // Holds a reference to doc and a pointer to sc, both local, so no Node or Reader may outlive
  // this call; the readers copy what they need into sc.
  Node root{doc, "$", &sc};
  Reader top = root.Object();
  ReadClock(top, sc);  // first: other times are relative to it
  sc.description = TextOr(top, "description", "");
  sc.generatedBy = TextOr(top, "generated_by", "");
  ReadClient(top, sc);
  ReadFiles(top, sc);
  ReadServers(top, sc);
  ReadLocalDatabases(top, sc);
  ReadFaults(top, sc);
  ReadEvents(top, sc);
  ReadExpect(top, sc);
  // Must follow the last section reader, since each asks top for its own field; a section read
  // after this line would be refused as unknown.
  top.Done();
  return sc;
}

}  // namespace scenario
