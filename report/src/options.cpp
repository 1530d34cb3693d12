#include "options.h"

#include <stdint.h>

#include <algorithm>

#include "state.h"
#include "status_record.h"

namespace report {

const char kUsageText[] =
    "usage: kolvane1-report [options] [PATH...]\n"
    "  PATH                 a status file, or a folder searched for *.ini files;\n"
    "                       \"-\" reads a list of paths, one a line, from standard input\n"
    "  --from FILE          read a list of paths, one a line, from FILE (\"-\": standard input)\n"
    "  --csv FILE           one row per desktop, RFC 4180 CSV in UTF-8\n"
    "  --jsonl FILE         one JSON object per desktop and line, UTF-8\n"
    "  --html FILE          the summary as a self-contained web page\n"
    "  --csv-excel FILE     the CSV for a spreadsheet: every value stays text\n"
    "  --since FILE         the JSON lines of an earlier run: what changed since\n"
    "  --history FOLDER     earlier runs' JSON lines (*.jsonl): counts by state per run\n"
    "  --metrics FILE       the counts in the Prometheus text format, for monitoring\n"
    "  --fail-on STATE[:COUNT|PERCENT%]  exit 6 when more desktops than that are in STATE\n"
    "                       (repeatable; STATE alone: any)\n"
    "  --list STATE         list the desktops in STATE (repeatable; \"all\": every state)\n"
    "  --site-depth N       folder levels below the root that name a site (default 1, 0: none)\n"
    "  --codepage N         the desktops' ANSI code page (default 1252)\n"
    "  --stale-days N       a last survey older than this is stale (default 14)\n"
    "  --threads N          threads that list folders and read files (default 8)\n"
    "  --wait SECONDS       how long to wait for another run writing the same output\n"
    "                       (default 60)\n"
    "  --now YYYYMMDDHHMM   the local time that ages count from (default: now)\n"
    "  --no-progress        no progress line on standard error\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "exit status: 0 every file read without a problem, 1 some desktops have problems,\n"
    "2 bad command line, an output that cannot be written or that is an input,\n"
    "3 no status file found, 4 another run kept writing an output, 5 out of memory,\n"
    "6 a --fail-on threshold passed\n";

namespace {

// Takes decimal digits only, so a sign or a space fails, and writes the result only on success.
// The limit of nine characters keeps the number at or below 999999999, which fits a 32-bit
// unsigned long; leading zeros count toward the nine.
bool ParseUnsigned(const std::string& text, unsigned long lo, unsigned long hi,
                   unsigned long* out) {
  if (text.empty() || text.size() > 9) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

// --from, the outputs and --since: a file each, given once.
bool ParseFileOption(const std::string& name, const std::string& value, Options* o,
                     std::string* error) {
  if (value.empty()) {
    *error = "option " + name + " needs a file name";
    return false;
  }
  std::string* slot = name == "--from"        ? &o->fromList
                      : name == "--csv"       ? &o->csv
                      : name == "--jsonl"     ? &o->jsonl
                      : name == "--csv-excel" ? &o->csvExcel
                      : name == "--since"     ? &o->since
                      : name == "--metrics"   ? &o->metrics
                      : name == "--history"   ? &o->history
                                              : &o->html;
  if (!slot->empty()) {
    *error = "option " + name + " given twice";
    return false;
  }
  *slot = value;
  return true;
}

bool ParseListOption(const std::string& value, Options* o, std::string* error) {
  State state;
  if (value == "all") {
    for (bool& wanted : o->list) wanted = true;
  } else if (ParseStateName(value, &state)) {
    o->list[state] = true;
  } else {
    std::string names;
    for (const char* stateName : kStateNames) names += std::string(" ") + stateName;
    *error =
        "option --list takes a state, not \"" + value + "\"; the states:" + names + " (or all)";
    return false;
  }
  return true;
}

bool ParseFailOn(const std::string& value, Options* o, std::string* error) {
  FailOn f;
  f.text = value;
  const size_t colon = value.find(':');
  State state;
  if (!ParseStateName(value.substr(0, colon), &state)) {
    *error = "option --fail-on takes a state, then :COUNT or :PERCENT%, not \"" + value + "\"";
    return false;
  }
  f.state = state;
  if (colon != std::string::npos) {
    std::string limit = value.substr(colon + 1);
    f.percent = !limit.empty() && limit.back() == '%';
    if (f.percent) limit.pop_back();
    unsigned long n = 0;
    if (!ParseUnsigned(limit, 0, f.percent ? 100 : 999999999, &n)) {
      *error =
          "option --fail-on takes a count or a percent from 0% to 100% after the state, not \"" +
          value + "\"";
      return false;
    }
    f.most = n;
  }
  o->failOn.push_back(f);
  return true;
}

// The options that take a number, or a time, within their bounds.
bool ParseNumberOption(const std::string& name, const std::string& value, Options* o,
                       std::string* error) {
  unsigned long n = 0;
  if (name == "--site-depth") {
    if (!ParseUnsigned(value, 0, 16, &n)) {
      *error =
          "option --site-depth takes a number of folder levels from 0 to 16, not \"" + value + "\"";
      return false;
    }
    o->siteDepth = unsigned(n);
  } else if (name == "--codepage") {
    if (!ParseUnsigned(value, 1, 65535, &n)) {
      *error = "option --codepage takes a code page number, not \"" + value + "\"";
      return false;
    }
    o->codePage = unsigned(n);
  } else if (name == "--threads") {
    if (!ParseUnsigned(value, 1, 256, &n)) {
      *error = "option --threads takes a number from 1 to 256, not \"" + value + "\"";
      return false;
    }
    o->threads = unsigned(n);
  } else if (name == "--wait") {
    if (!ParseUnsigned(value, 0, 86400, &n)) {
      *error = "option --wait takes a number of seconds from 0 to 86400, not \"" + value + "\"";
      return false;
    }
    o->waitSeconds = unsigned(n);
  } else if (name == "--stale-days") {
    if (!ParseUnsigned(value, 0, 36500, &n)) {
      *error = "option --stale-days takes a number of days from 0 to 36500, not \"" + value + "\"";
      return false;
    }
    o->staleDays = int(n);
  } else if (name == "--now") {
    int64_t minutes;
    if (!ParseStatusTime(value, &minutes)) {
      *error = "option --now takes a local time YYYYMMDDHHMM, not \"" + value + "\"";
      return false;
    }
    o->now = value;
  }
  return true;
}

bool ParseValueOption(const std::string& name, const std::string& value, Options* o,
                      std::string* error) {
  if (name == "--from" || name == "--csv" || name == "--jsonl" || name == "--html" ||
      name == "--csv-excel" || name == "--since" || name == "--metrics" || name == "--history")
    return ParseFileOption(name, value, o, error);
  if (name == "--list") return ParseListOption(value, o, error);
  if (name == "--fail-on") return ParseFailOn(value, o, error);
  return ParseNumberOption(name, value, o, error);
}

// What no one option shows: outputs that clash with each other or with the
// earlier run, no input at all, standard input read twice.
bool CheckOptions(const Options* o, std::string* error) {
  const std::string* outputs[] = {&o->csv, &o->jsonl, &o->html, &o->csvExcel, &o->metrics};
  for (int a = 0; a < 5; ++a)
    for (int b = a + 1; b < 5; ++b)
      if (!outputs[a]->empty() && *outputs[a] == *outputs[b]) {
        *error = *outputs[a] == "-" ? std::string("standard output can take only one output")
                                    : "two outputs go to the same file " + *outputs[a];
        return false;
      }
  for (const std::string* output : outputs)
    if (!output->empty() && *output == o->since) {
      *error = "the output " + *output + " is the earlier run that --since reads";
      return false;
    }
  if (o->inputs.empty() && o->fromList.empty()) {
    *error = "no status files or folders given";
    return false;
  }
  size_t stdinUsers =
      size_t(std::count(o->inputs.begin(), o->inputs.end(), "-")) + (o->fromList == "-" ? 1 : 0);
  if (stdinUsers > 1) {
    *error = "standard input can be read only once";
    return false;
  }
  return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, Options* o, std::string* error,
                      bool* help) {
  *help = false;
  bool endOfOptions = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
      o->inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      endOfOptions = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    }
    // Like --help, whatever else the line holds: a scheduler's set-up asks
    // it of an installed copy.
    if (a == "--version") {
      o->version = true;
      return true;
    }
    if (a == "--no-progress") {
      o->progress = false;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t equals = a.find('=');
    if (a.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = a.substr(0, equals);
      value = a.substr(equals + 1);
      inlineValue = true;
    }
    static const char* const kWithValue[] = {
        "--from", "--csv",        "--jsonl",     "--html",   "--codepage", "--threads",
        "--now",  "--stale-days", "--csv-excel", "--since",  "--list",     "--site-depth",
        "--wait", "--metrics",    "--history",   "--fail-on"};
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    if (!known) {
      *error = "unknown option " + name;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (!ParseValueOption(name, value, o, error)) return false;
  }
  return CheckOptions(o, error);
}

}  // namespace report
