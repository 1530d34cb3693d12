// ostracl: the simulated Ostra client's host program.
//
// It reads a scenario, lays down the client's world in a working folder,
// loads the extension as a plug-in, calls its entry point, delivers the
// scripted notifications, shows the log and the status file the extension
// wrote, and checks the scenario's expectations. Exit codes: 0 all well,
// 1 an expectation failed or the extension mishandled a client handle,
// 2 the command line, the scenario or the working folder cannot be used.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/sim_api.h"
#include "common/scenario.h"
#include "host_os.h"
#include "ini_reader.h"

extern const unsigned char kDefaultScenario[];
extern const size_t kDefaultScenario_size;

namespace fs = std::filesystem;

namespace {

const char kMarker[] = ".ostracl-work";
const char kStatusFile[] = "kolvane1.ini";
const char kLogFile[] = "kolvane1.log";

typedef OcStatus(OC_CALL* EntryPoint)(void);

struct Options {
  bool quiet = false;
  bool trace = false;
  bool failStatusGiven = false;
  std::string workdir = "ostracl-work";
  std::string extension;
  uint32_t failCall = 0;
  OcStatus failStatus = OC_SIM_ERR_INJECTED;
  std::string scenario;  // empty: the built-in one
};

// Thrown for exit code 2: bad command line, scenario or working folder.
struct UsageError {
  std::string message;
  bool showUsage = false;
};

void Say(const std::string& text) {
  fputs(("ostracl: " + text + "\n").c_str(), stdout);
  fflush(stdout);
}

void Complain(const std::string& text) {
  fflush(stdout);
  fputs(("ostracl: " + text + "\n").c_str(), stderr);
  fflush(stderr);
}

const char kUsage[] =
    "usage: ostracl [--quiet] [--trace] [--workdir DIR] [--extension PATH]\n"
    "               [--fail-call N [--fail-status S]] [SCENARIO.json]\n";

const char kHelp[] =
    "\n"
    "Plays a scenario of the simulated Ostra client against the extension: lays down\n"
    "the client's world in a working folder, loads the extension, delivers the\n"
    "scripted notifications, shows the log and the status file the extension wrote,\n"
    "and checks the scenario's expectations. Without SCENARIO.json it plays the\n"
    "built-in one, a typical road.\n"
    "\n"
    "Options (a value may also follow an equals sign: --workdir=DIR):\n"
    "  -q, --quiet          print only problems (and the --fail-call report)\n"
    "  --trace              print every client call the extension makes, in order,\n"
    "                       with its arguments and result, one line each\n"
    "  --workdir DIR        the working folder (default ostracl-work); only a folder\n"
    "                       ostracl made, or an empty one, is used\n"
    "  --extension PATH     the plug-in to load (default: the extension beside ostracl)\n"
    "  --fail-call N        make the Nth client call of the surveys that can fail, fail\n"
    "  --fail-status S      the status that call returns (1 to 65535, default 1999);\n"
    "                       only together with --fail-call\n"
    "  -h, --help           show this text\n"
    "\n"
    "Exit codes:\n"
    "  0  played, and every expectation met\n"
    "  1  an expectation failed, a client handle or fixed argument was mishandled,\n"
    "     or a log line has the wrong shape\n"
    "  2  bad command line, bad scenario, unusable working folder, or an extension\n"
    "     that cannot be loaded\n"
    "\n"
    "The scenario format, and what each notification means to the extension, are\n"
    "described in docs/scenarios.md.\n";

uint32_t ParseNumber(const std::string& flag, const char* text, uint32_t lo, uint32_t hi) {
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || v < lo || v > hi)
    throw UsageError{flag + " takes a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + text + "\"",
                     true};
  return uint32_t(v);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--name=value" stands for "--name value".
    std::optional<std::string> inlineValue;
    size_t equals = a.find('=');
    if (a.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      inlineValue = a.substr(equals + 1);
      a = a.substr(0, equals);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw UsageError{a + " needs a value", true};
      return argv[++i];
    };
    auto flag = [&]() {
      if (inlineValue) throw UsageError{a + " takes no value", true};
    };
    if (a == "--quiet" || a == "-q") flag(), o.quiet = true;
    else if (a == "--trace") flag(), o.trace = true;
    else if (a == "--workdir") o.workdir = value();
    else if (a == "--extension") o.extension = value();
    else if (a == "--fail-call") o.failCall = ParseNumber(a, value().c_str(), 1, 100000000);
    else if (a == "--fail-status") {
      o.failStatus = OcStatus(ParseNumber(a, value().c_str(), 1, 65535));
      o.failStatusGiven = true;
    } else if (a == "--help" || a == "-h") {
      flag();
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      exit(0);
    } else if (a.size() > 1 && a[0] == '-') throw UsageError{"unknown option " + a, true};
    else if (!o.scenario.empty()) throw UsageError{"only one scenario file, please", true};
    else o.scenario = a;
  }
  if (o.workdir.empty()) throw UsageError{"--workdir needs a folder", true};
  if (o.failStatusGiven && o.failCall == 0)
    throw UsageError{"--fail-status sets the status of the call --fail-call makes fail; give --fail-call N too", true};
  return o;
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = bool(in);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Native(const std::string& relative) {
  std::string s = relative;
  for (char& c : s)
    if (c == '/' || c == '\\') c = hostos::kSeparator;
  return s;
}

// ---- The world's paths ---------------------------------------------------------

struct World {
  std::string work, data, dataReported, program, programReported, system, runtime;
  bool systemIsWindows = false;
};

World PlanWorld(const scenario::Scenario& sc, const std::string& workAbs) {
  World w;
  const char sep = hostos::kSeparator;
  w.work = workAbs;
  w.data = workAbs + sep + Native(sc.client.dataDir);
  if (sc.client.dataDirLength) {
    // Pad with folders of x's up to the exact length asked for.
    size_t want = sc.client.dataDirLength - (sc.client.dataDirTrailingSeparator ? 1 : 0);
    if (want < w.data.size() + 2)
      throw UsageError{sc.name + ": $.client.data_dir_length: " +
                       std::to_string(sc.client.dataDirLength) +
                       " is too short: the data folder alone takes " + std::to_string(w.data.size()) +
                       " characters here"};
    while (w.data.size() < want) {
      size_t rest = want - w.data.size();
      size_t part = rest <= 101 ? rest - 1 : (rest - 101 >= 2 ? 100 : 98);
      w.data += sep + std::string(part, 'x');
    }
  }
  w.dataReported = sc.client.dataDirEmpty ? "" : w.data + (sc.client.dataDirTrailingSeparator ? "\\" : "");
  w.program = workAbs + sep + Native(sc.client.programDir);
  w.programReported =
      sc.client.programDirEmpty ? "" : w.program + (sc.client.programDirTrailingSeparator ? "\\" : "");
  w.system = workAbs + sep + Native(sc.client.systemDir);
  std::string windows = hostos::WindowsDirectory();
  if (!windows.empty()) {
    w.system = windows;
    w.systemIsWindows = true;
  }
  w.runtime = workAbs + sep + "runtime";
  if (w.dataReported.size() > 260)
    throw UsageError{sc.name + ": the data directory \"" + w.dataReported + "\" has " +
                     std::to_string(w.dataReported.size()) +
                     " characters; the client's buffer holds 260: choose a shorter --workdir"};
  if (w.programReported.size() > 259)
    throw UsageError{sc.name + ": the program directory has " +
                     std::to_string(w.programReported.size()) +
                     " characters; the client's buffer holds 259: choose a shorter --workdir"};
  return w;
}

// Makes the working folder ready. Only a folder that carries our marker is
// ever emptied; an empty folder is adopted; anything else is refused.
void PrepareWorkdir(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  auto st = fs::symlink_status(p, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st))
      throw UsageError{"the working folder \"" + dir + "\" exists and is not a folder"};
    auto marker = fs::symlink_status(p / kMarker, ec);
    bool ours = !ec && fs::is_regular_file(marker);
    bool empty = fs::is_empty(p, ec);
    if (!ours && !empty)
      throw UsageError{"the working folder \"" + dir +
                       "\" is not empty and was not made by ostracl; name another with --workdir"};
    if (ours) {
      for (auto& entry : fs::directory_iterator(p)) {
        if (entry.path().filename() == kMarker) continue;
        fs::remove_all(entry.path(), ec);
        if (ec)
          throw UsageError{"cannot empty the working folder: " + entry.path().string() + ": " +
                           ec.message()};
      }
    }
  } else {
    fs::create_directories(p, ec);
    if (ec) throw UsageError{"cannot create the working folder \"" + dir + "\": " + ec.message()};
  }
  std::ofstream(p / kMarker) << "This folder was made by ostracl, which empties it on every run.\n";
}

// Files laid down in the Windows directory are taken away again at the end,
// and what stood there before is put back.
struct SystemFileUndo {
  std::vector<std::pair<fs::path, fs::path>> saved;  // file, backup ("" if none)
  ~SystemFileUndo() {
    std::error_code ec;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      fs::remove_all(it->first, ec);
      if (!it->second.empty()) fs::rename(it->second, it->first, ec);
    }
  }
};

void LayDown(const scenario::Scenario& sc, const World& w, SystemFileUndo* undo) {
  std::error_code ec;
  for (const std::string& d : {w.data, w.program, w.runtime})
    fs::create_directories(d, ec);  // a very long data folder may not be creatable: no matter
  if (!w.systemIsWindows) fs::create_directories(w.system, ec);
  for (auto& f : sc.files) {
    std::string base = f.dir == "program" ? w.program
                       : f.dir == "system" ? w.system
                       : f.dir == "data"   ? w.data
                                           : w.work;
    fs::path target = fs::path(base) / fs::path(Native(f.name));
    if (f.dir == "system" && w.systemIsWindows) {
      fs::path backup;
      if (fs::exists(fs::symlink_status(target, ec))) {
        backup = target;
        backup += ".ostracl-saved";
        fs::rename(target, backup, ec);
        if (ec) throw UsageError{"cannot set aside " + target.string() + ": " + ec.message()};
      }
      undo->saved.emplace_back(target, backup);
    }
    fs::create_directories(target.parent_path(), ec);
    if (f.directory) {
      fs::create_directories(target, ec);
      if (ec) throw UsageError{"cannot create folder " + target.string() + ": " + ec.message()};
      continue;
    }
    std::ofstream out(target, std::ios::binary);
    out << f.text;
    if (!out) throw UsageError{"cannot write " + target.string()};
  }
}

// ---- The log -------------------------------------------------------------------

struct LogTail {
  std::string path;
  size_t offset = 0;
  bool quiet = false;

  // Prints the complete lines written since the last look.
  void Show() {
    bool ok;
    std::string text = ReadFile(path, &ok);
    if (!ok) return;
    if (text.size() < offset) offset = 0;  // deleted and begun afresh
    size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= offset) return;
    if (!quiet) {
      std::string chunk = text.substr(offset, end + 1 - offset);
      chunk.erase(std::remove(chunk.begin(), chunk.end(), '\r'), chunk.end());
      fputs(chunk.c_str(), stdout);
      fflush(stdout);
    }
    offset = end + 1;
  }
};

bool Digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Splits the log into messages, checking each line's shape:
// "YYYYMMDD HHMMSS", two blanks, the message, the system's line end.
std::vector<std::string> LogMessages(const std::string& text, std::vector<std::string>* problems) {
  std::vector<std::string> out;
  size_t start = 0, line = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string where = "kolvane1.log line " + std::to_string(line);
    if (end == std::string::npos) {
      problems->push_back(where + " has no line end: \"" + text.substr(start) + "\"");
      end = text.size();
    }
    std::string l = text.substr(start, end - start);
    bool cr = !l.empty() && l.back() == '\r';
    if (cr) l.pop_back();
#if defined(_WIN32)
    if (!cr && end < text.size()) problems->push_back(where + " ends with LF alone, not CR LF");
#else
    if (cr) problems->push_back(where + " ends with CR LF, not LF");
#endif
    if (!(Digits(l, 0, 8) && l.size() > 17 && l[8] == ' ' && Digits(l, 9, 6) && l[15] == ' ' &&
          l[16] == ' '))
      problems->push_back(where + " is not \"YYYYMMDD HHMMSS  message\": \"" + l + "\"");
    else
      out.push_back(l.substr(17));
    start = end + 1;
    ++line;
  }
  return out;
}

std::string NoSurveyReason(bool entryNeverCalled) {
  if (entryNeverCalled)
    return "MainEntryPoint was never called (client.main_entry_calls is 0 and no event calls it)";
  std::string why;
  SimNoSurveyReason([](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &why);
  return why;
}

// ---- Expectations ------------------------------------------------------------------

std::string Q(const std::string& s) { return "\"" + s + "\""; }

std::string QOpt(const std::optional<std::string>& s) { return s ? Q(*s) : "absent"; }

std::string Numbers(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

std::string Lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Reports how two lists differ: a line diff ("-" expected only, "+" actual
// only, "  " both) with two entries of context around each change.
void ListDiff(const std::string& what, const std::vector<std::string>& want,
              const std::vector<std::string>& got, std::vector<std::string>* fails) {
  if (want == got) return;
  const size_t n = want.size(), m = got.size();
  std::vector<std::pair<char, std::string>> lines;
  if (n * m <= 4000000) {
    // Longest common subsequence, then walk it.
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        lcs[i][j] = want[i] == got[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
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
    for (size_t d = (k >= 2 ? k - 2 : 0); d < std::min(lines.size(), k + 3); ++d)
      near = near || lines[d].first != ' ';
    if (!near) continue;
    if (lastShown != SIZE_MAX && k > lastShown + 1) s += "\n    ...";
    s += std::string("\n    ") + lines[k].first + " " + Q(lines[k].second);
    lastShown = k;
  }
  fails->push_back(s);
}

struct Outcome {
  std::vector<int64_t> entryResults;
  std::vector<int64_t> notifyResults;
  bool statusExists = false;
  std::string statusText;
  std::vector<std::string> messages;
};

std::vector<std::string> CheckExpect(const scenario::Expect& x, const Outcome& o) {
  std::vector<std::string> fails;
  if (x.entryResults && *x.entryResults != o.entryResults)
    fails.push_back("entry_results: expected " + Numbers(*x.entryResults) + ", actual " +
                    Numbers(o.entryResults));
  if (x.notifyResults && *x.notifyResults != o.notifyResults)
    fails.push_back("notify_results: expected " + Numbers(*x.notifyResults) + ", actual " +
                    Numbers(o.notifyResults));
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
      if (!s) s = &none;
      for (auto& [key, want] : x.status) {
        auto got = ini::Value(*s, key);
        if (got != want) fails.push_back("status " + key + ": expected " + QOpt(want) + ", actual " + QOpt(got));
      }
      if (x.statusKeys) {
        std::vector<std::string> keys;
        for (auto& e : s->entries) keys.push_back(e.first);
        ListDiff("status_keys", *x.statusKeys, keys, &fails);
      }
      if (x.statusText && Lf(*x.statusText) != Lf(o.statusText))
        fails.push_back("status_text differs:\n  expected:\n" + Lf(*x.statusText) + "\n  actual:\n" +
                        Lf(o.statusText));
    }
  }
  if (x.log) ListDiff("log messages", *x.log, o.messages, &fails);
  size_t at = 0;
  for (auto& want : x.logIncludes) {
    auto it = std::find(o.messages.begin() + long(std::min(at, o.messages.size())), o.messages.end(), want);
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
                    (SimSurveys() == 0 ? "; no survey ran: " + NoSurveyReason(o.entryResults.empty())
                                       : std::string()));
  for (auto& [op, n] : x.calls) {
    int64_t got = SimCalls(op.c_str());
    if (got != n)
      fails.push_back("calls " + op + ": expected " + std::to_string(n) + ", actual " + std::to_string(got));
  }
  return fails;
}

// ---- Playing -------------------------------------------------------------------

std::string Expand(std::string path, const World& w) {
  auto replace = [&](const std::string& token, std::string value) {
    while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
    for (size_t at; (at = path.find(token)) != std::string::npos;) path.replace(at, token.size(), value);
  };
  replace("<data>", w.dataReported);
  replace("<program>", w.programReported);
  replace("<work>", w.work);
  replace("<system>", w.system);
  return path;
}

void PrintTrace(void*, const char* line) { fputs(("ostracl: trace: " + std::string(line) + "\n").c_str(), stdout); }

void TakeTrace(const Options& opt) {
  if (!opt.trace) return;
  SimTakeTrace(PrintTrace, nullptr);
  fflush(stdout);
}

void ReportFault(void* context, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

int Run(const Options& opt) {
  // 1. The scenario: read and checked completely before anything is touched.
  std::string text, name;
  if (opt.scenario.empty()) {
    text.assign(reinterpret_cast<const char*>(kDefaultScenario), kDefaultScenario_size);
    name = "default.json (built in)";
  } else {
    bool ok;
    text = ReadFile(opt.scenario, &ok);
    name = opt.scenario;
    std::error_code ec;
    if (!ok || fs::is_directory(opt.scenario, ec))
      throw UsageError{"cannot read the scenario file \"" + opt.scenario + "\": " +
                       (fs::exists(opt.scenario, ec) ? "not a readable file" : "no such file")};
  }
  scenario::Scenario sc;
  try {
    sc = scenario::ParseScenario(text, name);
  } catch (const scenario::Error& e) {
    throw UsageError{std::string("bad scenario: ") + e.what()};
  }
  std::string workAbs = hostos::AbsolutePath(opt.workdir);
  World world = PlanWorld(sc, workAbs);
  SimPaths paths{world.work.c_str(), world.dataReported.c_str(), world.data.c_str(),
                 world.programReported.c_str()};
  char error[1024] = {0};
  if (!SimConfigure(text.data(), text.size(), name.c_str(), &paths, error, sizeof error))
    throw UsageError{std::string("bad scenario: ") + error};
  SimSetFailCall(opt.failCall, opt.failStatus);
  SimTrace(opt.trace ? 1 : 0);

  // 2. The world.
  std::string pluginPath =
      opt.extension.empty() ? hostos::ExecutableFolder() + hostos::kSeparator + hostos::kPluginName
                            : opt.extension;
  PrepareWorkdir(workAbs);
  SystemFileUndo undo;
  LayDown(sc, world, &undo);
#if !defined(_WIN32)
  hostos::SetEnv("KOLVANE1_SYSTEM_DIR", world.system);
  if (!hostos::HasEnv("KOLVANE1_RUNTIME_DIR")) hostos::SetEnv("KOLVANE1_RUNTIME_DIR", world.runtime);
  {
    std::error_code ec;
    fs::create_directories(getenv("KOLVANE1_RUNTIME_DIR"), ec);
  }
#endif
  if (!opt.quiet) {
    Say("scenario " + name + (sc.description.empty() ? "" : ": " + sc.description));
    Say("working folder " + workAbs);
  }

  // 3. The plug-in.
  std::string why;
  void* plugin = hostos::LoadPlugin(pluginPath, &why);
  if (!plugin) throw UsageError{"cannot load the extension \"" + pluginPath + "\": " + why};
  auto entry = reinterpret_cast<EntryPoint>(hostos::FindSymbol(plugin, "MainEntryPoint", &why));
  if (!entry) {
    hostos::UnloadPlugin(plugin);
    throw UsageError{"the extension \"" + pluginPath + "\" has no MainEntryPoint: " + why};
  }

  // 4. The script.
  Outcome out;
  std::vector<std::string> handleFaults;
  LogTail tail{world.data + hostos::kSeparator + kLogFile, 0, opt.quiet};
  auto callEntry = [&]() {
    OcStatus r = entry();
    TakeTrace(opt);
    out.entryResults.push_back(r);
    if (!opt.quiet) Say("MainEntryPoint() returned " + std::to_string(r));
    SimCheckHandles("after MainEntryPoint", ReportFault, &handleFaults);
  };
  for (uint32_t i = 0; i < sc.client.mainEntryCalls; ++i) callEntry();
  size_t eventNo = 0;
  for (auto& e : sc.events) {
    ++eventNo;
    if (e.hasAt) SimSetClock(e.at);
    if (e.mainEntry) {
      callEntry();
      continue;
    }
    std::string path = e.pathNull ? "" : Expand(e.path, world);
    const char* arg = e.hasPath && !e.pathNull ? path.c_str() : nullptr;
    if (!opt.quiet)
      Say("+" + std::to_string(SimClock()) + " s: notification " + std::to_string(e.notify) +
          (arg ? " " + Q(arg) : std::string()) +
          (e.threads > 1 || e.repeat > 1
               ? " (" + std::to_string(e.threads) + " threads x " + std::to_string(e.repeat) + ")"
               : std::string()));
    std::string when = "after event " + std::to_string(eventNo);
    auto deliverMany = [&](std::vector<int64_t>* results) {
      for (uint32_t k = 0; k < e.repeat; ++k) {
        OcStatus r[8];
        uint32_t n = SimDeliver(e.notify, arg, r, 8);
        for (uint32_t j = 0; j < n && j < 8; ++j) results->push_back(r[j]);
        if (e.tick) SimAdvanceClock(e.tick);
        if (e.threads == 1) TakeTrace(opt);
        // On one thread every delivery must give back what it took; on
        // several, only the end of the event is a moment without deliveries.
        if (e.threads == 1) SimCheckHandles(when.c_str(), ReportFault, &handleFaults);
      }
    };
    if (e.threads == 1) {
      deliverMany(&out.notifyResults);
    } else {
      std::vector<std::vector<int64_t>> results(e.threads);
      std::vector<std::thread> threads;
      std::atomic<uint32_t> ready{0};
      for (uint32_t t = 0; t < e.threads; ++t)
        threads.emplace_back([&, t] {
          // Start together, so the deliveries really overlap.
          ready.fetch_add(1);
          while (ready.load() < e.threads) std::this_thread::yield();
          deliverMany(&results[t]);
        });
      for (auto& t : threads) t.join();
      TakeTrace(opt);
      for (auto& r : results) out.notifyResults.insert(out.notifyResults.end(), r.begin(), r.end());
    }
    tail.Show();
    SimCheckHandles(when.c_str(), ReportFault, &handleFaults);
  }
  SimCheckHandles("at the end", ReportFault, &handleFaults);
  hostos::UnloadPlugin(plugin);
  TakeTrace(opt);
  tail.Show();

  // 5. What the extension left.
  bool ok;
  std::string statusPath = world.data + hostos::kSeparator + kStatusFile;
  out.statusText = ReadFile(statusPath, &ok);
  out.statusExists = ok;
  if (!opt.quiet) {
    if (ok) {
      Say("status file " + statusPath + ":");
      std::string shown = Lf(out.statusText);
      fputs(shown.c_str(), stdout);
      if (!shown.empty() && shown.back() != '\n') fputs("\n", stdout);
    } else {
      Say("no status file");
    }
    Say("surveys: " + std::to_string(SimSurveys()));
    SimSurveyFacts facts;
    for (uint32_t k = 0; SimSurveyFactsOf(k, &facts); ++k)
      Say("survey " + std::to_string(k + 1) + ": " +
          std::to_string(facts.directoryLookups + facts.serverDatabaseOpens + facts.clusterQueries) +
          " server calls (directory lookup " + std::to_string(facts.directoryLookups) +
          ", server database open " + std::to_string(facts.serverDatabaseOpens) +
          ", cluster query " + std::to_string(facts.clusterQueries) + "); held the client thread " +
          std::to_string(facts.heldMs) + " ms of simulated time");
    if (SimSurveys() == 0) Say("no survey ran: " + NoSurveyReason(out.entryResults.empty()));
  }
  std::vector<std::string> problems;
  std::string logText = ReadFile(tail.path, &ok);
  out.messages = LogMessages(logText, &problems);

  int rc = 0;
  for (auto& f : handleFaults) {
    Complain("handle fault: " + f);
    rc = 1;
  }
  for (auto& p : problems) {
    Complain("log: " + p);
    rc = 1;
  }
  if (opt.failCall) {
    std::string report;
    if (SimFailCallFired([](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &report))
      Say("fail-call " + std::to_string(opt.failCall) + ": " + report);
    else
      Say("fail-call " + std::to_string(opt.failCall) + ": no call failed (the surveys made " +
          std::to_string(SimSurveyCalls()) + " calls that can fail)");
    if (sc.hasExpect && !opt.quiet) Say("expectations are not checked under --fail-call");
  } else if (sc.hasExpect) {
    // Expected texts may name the world's folders, as the script's paths do.
    scenario::Expect x = sc.expect;
    auto expand = [&](std::string& s) { s = Expand(s, world); };
    for (auto& [k, v] : x.status)
      if (v) expand(*v);
    if (x.statusText) expand(*x.statusText);
    if (x.log)
      for (auto& m : *x.log) expand(m);
    for (auto& m : x.logIncludes) expand(m);
    for (auto& m : x.logExcludes) expand(m);
    auto fails = CheckExpect(x, out);
    for (auto& f : fails) Complain("expectation failed: " + f);
    if (!fails.empty()) rc = 1;
    else if (!opt.quiet) Say("every expectation met");
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options opt = ParseArgs(argc, argv);
    return Run(opt);
  } catch (const UsageError& e) {
    Complain(e.message);
    if (e.showUsage) fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& e) {
    Complain(std::string("error: ") + e.what());
    return 2;
  }
}
