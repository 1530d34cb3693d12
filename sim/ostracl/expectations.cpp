/*
 * Judges a finished run against its scenario. LogMessages turns the raw log into bare messages and
 * collects the faults in its lines, ExpandFolders puts the world's folders into the expected
 * texts, and CheckExpect compares those texts as given with an Outcome, so the expansion has to
 * come first. Survey and call counts are not part of the Outcome: CheckExpect asks the simulated
 * client for them, whose counters must still hold the run's values at that point. An expectation
 * left unset is not checked.
 */
#include "expectations.h"

#include <algorithm>
#include <optional>

#include "client/sim_api.h"
#include "host_os.h"
#include "ini_reader.h"

namespace ostracl {

namespace {

// The bound is tested for each character, so a string shorter than from + n gives false instead of
// being read past its end.
bool Digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string QOpt(const std::optional<std::string>& s) { return s ? Q(*s) : "absent"; }

std::string Numbers(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Reports how two lists differ: a line diff ("-" expected only, "+" actual
// only, "  " both) with two entries of context around each change.
void ListDiff(const std::string& what, const std::vector<std::string>& want,
              const std::vector<std::string>& got, std::vector<std::string>* fails) {
  // Equal lists add no failure; otherwise the whole diff becomes a single text in *fails.
  if (want == got) return;
  const size_t n = want.size(), m = got.size();
  std::vector<std::pair<char, std::string>> lines;
  // The table has about n * m cells, so this limit bounds its memory and time. Two lists of 2000
  // entries (4000000 cells) still get a real diff; beyond that everything expected is listed
  // first, then everything actual.
  if (n * m <= 4000000) {
    // Longest common subsequence, then walk it.
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    // lcs[i][j] is the length of the longest common subsequence of want from i on and got from j
    // on. Filling from the ends backwards has the cells it depends on ready, and the extra row and
    // column stay 0 for a list that is used up.
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        lcs[i][j] =
            want[i] == got[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
    // On a tie the expected entry goes first: want {a, b} against got {a, c} gives " a", "-b",
    // "+c". Testing j == m before the table keeps j + 1 within its row, and once want is used up
    // only the last branch is left.
    while (i < n || j < m) {
      if (i < n && j < m && want[i] == got[j]) {
        lines.emplace_back(' ', want[i++]);
        ++j;
      } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
        lines.emplace_back('-', want[i++]);
      } else {
        lines.emplace_back('+', got[j++]);
      }
    }
  } else {
    for (auto& w : want) lines.emplace_back('-', w);
    for (auto& g : got) lines.emplace_back('+', g);
  }
  std::string s = what + " differ (- expected, + actual):";
  size_t lastShown = SIZE_MAX;
  for (size_t k = 0; k < lines.size(); ++k) {
    bool near = false;
    // An entry is shown if a change lies at most two places before or after it.
    for (size_t d = (k >= 2 ? k - 2 : 0); d < std::min(lines.size(), k + 3); ++d)
      near = near || lines[d].first != ' ';
    if (!near) continue;
    // SIZE_MAX means nothing has been shown yet, so entries left out before the first change get
    // no "..." mark.
    if (lastShown != SIZE_MAX && k > lastShown + 1) s += "\n    ...";
    s += std::string("\n    ") + lines[k].first + " " + Q(lines[k].second);
    lastShown = k;
  }
  fails->push_back(s);
}

}  // namespace

std::vector<std::string> LogMessages(const std::string& text, std::vector<std::string>* problems) {
  std::vector<std::string> out;
  size_t start = 0, line = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string where = "kolvane1.log line " + std::to_string(line);
    // A last line without LF is reported, yet its text is still checked below. With end at the
    // text's size, start then moves past it and the loop stops.
    if (end == std::string::npos) {
      problems->push_back(where + " has no line end: \"" + text.substr(start) + "\"");
      end = text.size();
    }
    std::string l = text.substr(start, end - start);
    bool cr = !l.empty() && l.back() == '\r';
    if (cr) l.pop_back();
    // The end < text.size() test keeps an unfinished last line, already reported above, from being
    // reported again for its missing CR.
    if (hostos::kLogLineEndsWithCr && !cr && end < text.size())
      problems->push_back(where + " ends with LF alone, not CR LF");
    if (!hostos::kLogLineEndsWithCr && cr) problems->push_back(where + " ends with CR LF, not LF");
    // Eight digits fill 0 to 7, a blank 8, six digits 9 to 14, blanks 15 and 16, so the message
    // starts at 17 and must not be empty. A misshapen line is reported and left out of the result,
    // while one with only a wrong line end is kept.
    if (!(Digits(l, 0, 8) && l.size() > 17 && l[8] == ' ' && Digits(l, 9, 6) && l[15] == ' ' &&
          l[16] == ' '))
      problems->push_back(where + " is not \"YYYYMMDD HHMMSS  message\": \"" + l + "\"");
    else out.push_back(l.substr(17));
    start = end + 1;
    ++line;
  }
  return out;
}

std::string NoSurveyReason(bool entryNeverCalled) {
  if (entryNeverCalled)
    return "MainEntryPoint was never called (client.main_entry_calls is 0 and no event calls it)";
  std::string why;
  // The lambda captures nothing so that it can serve as a plain function pointer; the string it
  // fills travels through the void pointer and lives only until this function returns.
  SimNoSurveyReason([](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &why);
  return why;
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Only a CR directly before LF is dropped; a lone CR stays, so "a\r\r\n" becomes "a\r\n".
std::string Lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

scenario::Expect ExpandFolders(scenario::Expect x, const scenario::Folders& folders) {
  // x is the caller's copy, so it is changed in place. Status keys, the key list and operation
  // names are left as they are.
  auto expand = [&](std::string& s) { s = scenario::ExpandFolders(s, folders); };
  for (auto& [k, v] : x.status)
    if (v) expand(*v);
  if (x.statusText) expand(*x.statusText);
  if (x.log)
    for (auto& m : *x.log) expand(m);
  for (auto& m : x.logIncludes) expand(m);
  for (auto& m : x.logExcludes) expand(m);
  return x;
}

std::vector<std::string> CheckExpect(const scenario::Expect& x, const Outcome& o) {
  std::vector<std::string> fails;
  if (x.entryResults && *x.entryResults != o.entryResults)
    fails.push_back("entry_results: expected " + Numbers(*x.entryResults) + ", actual " +
                    Numbers(o.entryResults));
  if (x.notifyResults && *x.notifyResults != o.notifyResults)
    fails.push_back("notify_results: expected " + Numbers(*x.notifyResults) + ", actual " +
                    Numbers(o.notifyResults));
  // The two flags are opposites, so being equal is the failure.
  if (x.noStatusFile && *x.noStatusFile == o.statusExists)
    fails.push_back(o.statusExists ? "no_status_file: the status file exists"
                                   : "no_status_file: false, but there is no status file");
  if (!x.status.empty() || x.statusKeys || x.statusText) {
    if (!o.statusExists) {
      fails.push_back("status: there is no status file");
    } else {
      auto sections = ini::Parse(o.statusText);
      const ini::Section* s = ini::Find(sections, "MailReplication");
      ini::Section none;
      // A missing section is treated as one without entries, so the checks below need no case of
      // their own for it.
      if (!s) s = &none;
      for (auto& [key, want] : x.status) {
        auto got = ini::Value(*s, key);
        // Both sides are optional: an expectation without a value demands that the key be absent,
        // which differs from an empty value.
        if (got != want)
          fails.push_back("status " + key + ": expected " + QOpt(want) + ", actual " + QOpt(got));
      }
      if (x.statusKeys) {
        std::vector<std::string> keys;
        for (auto& e : s->entries) keys.push_back(e.first);
        ListDiff("status_keys", *x.statusKeys, keys, &fails);
      }
      // Both texts go through Lf, so the same expectation holds whether lines end in CR LF or LF.
      if (x.statusText && Lf(*x.statusText) != Lf(o.statusText))
        fails.push_back("status_text differs:\n  expected:\n" + Lf(*x.statusText) +
                        "\n  actual:\n" + Lf(o.statusText));
    }
  }
  if (x.log) ListDiff("log messages", *x.log, o.messages, &fails);
  // The included messages must appear in the order given, each after the one before, with others
  // allowed between. With messages {a, b, a}, expecting {b, a} finds b at index 1, sets at to 2
  // and finds the second a. A message not found leaves at unchanged, so the next is sought from
  // the same place.
  size_t at = 0;
  for (auto& want : x.logIncludes) {
    auto it = std::find(o.messages.begin() + long(std::min(at, o.messages.size())),
                        o.messages.end(), want);
    if (it == o.messages.end()) {
      fails.push_back("log_includes: " + Q(want) + " not found" +
                      (at ? " after message " + std::to_string(at) : std::string()));
    } else {
      at = size_t(it - o.messages.begin()) + 1;
    }
  }
  for (auto& bad : x.logExcludes)
    if (std::find(o.messages.begin(), o.messages.end(), bad) != o.messages.end())
      fails.push_back("log_excludes: " + Q(bad) + " was logged");
  if (x.surveys && uint64_t(*x.surveys) != SimSurveys())
    fails.push_back("surveys: expected " + std::to_string(*x.surveys) + ", actual " +
                    std::to_string(SimSurveys()) +
                    (SimSurveys() == 0
                         ? "; no survey ran: " + NoSurveyReason(o.entryResults.empty())
                         : std::string()));
  for (auto& [op, n] : x.calls) {
    int64_t got = SimCalls(op.c_str());
    if (got != n)
      fails.push_back("calls " + op + ": expected " + std::to_string(n) + ", actual " +
                      std::to_string(got));
  }
  return fails;
}

}  // namespace ostracl
