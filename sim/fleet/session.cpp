// kolvane1-fleet-session: one client session of one desktop of the fleet.
//
// The fleet's orchestrator (fleet.py) runs this program once per client
// session, so every session loads the extension afresh in a process of its
// own and nothing of one session's state reaches the next, as on a desktop
// whose client is started each morning. Unlike ostracl, the working folder is
// the desktop's own and is never emptied: the status file and the log the
// extension left in earlier sessions stay, and the scenario's files (the
// client's ostra.ini) are laid down over them.
//
// Built as bin/fleet/ostracl (the extension serves only the client's image):
//   ostracl --workdir DIR [--extension PATH] [--kill-call N]
//                          [--collect SECONDS=FILE]... SCENARIO.json
//
// --kill-call N ends the process at the Nth client call of the surveys, as a
// kill would. --collect copies the status file, by a plain read, to FILE once
// the simulated clock has reached SECONDS (before the event at or after it).
//
// It prints one line of JSON: the surveys begun (the simulated second of the
// notification that ran each, and what it asked of servers), and the handle
// faults the simulated client found. Exit codes: 0 played, 1 a handle fault,
// 2 bad command line, scenario or extension.
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client/sim_api.h"
#include "common/scenario.h"
#include "ostracl/host_os.h"
#include "ostracl/options.h"
#include "ostracl/world.h"

namespace {

using ostracl::UsageError;

typedef OcStatus(OC_CALL* EntryPoint)(void);

struct Args {
  std::string workdir, extension, scenario;
  uint32_t killCall = 0;
  std::vector<std::pair<int32_t, std::string>> collect;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{s + " needs a value"};
      return argv[++i];
    };
    if (s == "--workdir") a.workdir = value();
    else if (s == "--extension") a.extension = value();
    else if (s == "--kill-call") a.killCall = uint32_t(strtoul(value().c_str(), nullptr, 10));
    else if (s == "--collect") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        throw UsageError{"--collect takes SECONDS=FILE, not \"" + v + "\""};
      a.collect.emplace_back(int32_t(strtol(v.substr(0, eq).c_str(), nullptr, 10)),
                             v.substr(eq + 1));
    } else if (!s.empty() && s[0] == '-') throw UsageError{"unknown option " + s};
    else a.scenario = s;
  }
  if (a.workdir.empty() || a.scenario.empty())
    throw UsageError{"usage: kolvane1-fleet-session --workdir DIR [--extension PATH] "
                     "[--kill-call N] [--collect SECONDS=FILE]... SCENARIO.json"};
  return a;
}

void CollectFault(void* context, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
    else out += c;
  }
  return out + "\"";
}

// The copy an inventory agent makes: open, read what is there, write it out.
// A copy that cannot be made is left absent; the orchestrator counts it.
void CopyFile(const std::string& from, const std::string& to) {
  bool ok;
  std::string text = ostracl::ReadFile(from, &ok);
  if (!ok) return;
  FILE* f = fopen(to.c_str(), "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

int Run(const Args& a) {
  bool ok;
  std::string text = ostracl::ReadFile(a.scenario, &ok);
  if (!ok) throw UsageError{"cannot read the scenario file \"" + a.scenario + "\""};
  scenario::Scenario sc;
  try {
    sc = scenario::ParseScenario(text, a.scenario);
  } catch (const scenario::Error& e) {
    throw UsageError{std::string("bad scenario: ") + e.what()};
  }
  std::string workAbs = hostos::AbsolutePath(a.workdir);
  ostracl::World world = ostracl::PlanWorld(sc, workAbs);
  SimPaths paths{world.work.c_str(), world.dataReported.c_str(), world.data.c_str(),
                 world.programReported.c_str(), world.system.c_str()};
  char error[1024] = {0};
  if (!SimConfigure(text.data(), text.size(), a.scenario.c_str(), &paths, error, sizeof error))
    throw UsageError{std::string("bad scenario: ") + error};
  SimSetKillCall(a.killCall);
  ostracl::SystemFileUndo undo;
  ostracl::LayDown(sc, world, &undo);

  std::string pluginPath =
      a.extension.empty() ? hostos::ExecutableFolder() + hostos::kSeparator + hostos::kPluginName
                          : a.extension;
  std::string why;
  void* plugin = hostos::LoadPlugin(pluginPath, &why);
  if (!plugin) throw UsageError{"cannot load the extension \"" + pluginPath + "\": " + why};
  auto entry = reinterpret_cast<EntryPoint>(hostos::FindSymbol(plugin, "MainEntryPoint", &why));
  if (!entry) throw UsageError{"the extension has no MainEntryPoint: " + why};

  const std::string statusPath = world.data + hostos::kSeparator + "kolvane1.ini";
  std::vector<std::string> faults;
  std::vector<int32_t> surveyAt;
  size_t nextCollect = 0;
  auto collectUpTo = [&](int32_t now) {
    while (nextCollect < a.collect.size() && a.collect[nextCollect].first <= now)
      CopyFile(statusPath, a.collect[nextCollect++].second);
  };
  for (uint32_t i = 0; i < sc.client.mainEntryCalls; ++i) entry();
  for (const scenario::Event& e : sc.events) {
    if (e.hasAt) {
      collectUpTo(e.at);
      SimSetClock(e.at);
    }
    if (e.mainEntry) {
      entry();
      continue;
    }
    std::string path = scenario::ExpandFolders(e.path, world.Folders());
    for (uint32_t k = 0; k < e.repeat; ++k) {
      uint64_t before = SimSurveys();
      OcStatus results[8];
      SimDeliver(e.notify, e.hasPath && !e.pathNull ? path.c_str() : nullptr, results, 8);
      for (uint64_t s = before; s < SimSurveys(); ++s) surveyAt.push_back(SimClock());
      if (e.tick) SimAdvanceClock(e.tick);
    }
  }
  SimCheckHandles("at the end", CollectFault, &faults);
  hostos::UnloadPlugin(plugin);
  collectUpTo(INT32_MAX);

  std::string out = "{\"surveys\": [";
  SimSurveyFacts facts;
  for (uint32_t k = 0; SimSurveyFactsOf(k, &facts); ++k) {
    out += (k ? ", " : "") + std::string("[") +
           std::to_string(k < surveyAt.size() ? surveyAt[k] : -1) + ", " +
           std::to_string(facts.directoryLookups) + ", " +
           std::to_string(facts.serverDatabaseOpens) + ", " + std::to_string(facts.clusterQueries) +
           "]";
  }
  out += "], \"handle_faults\": [";
  for (size_t k = 0; k < faults.size(); ++k) out += (k ? ", " : "") + JsonText(faults[k]);
  out += "]}\n";
  fputs(out.c_str(), stdout);
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const UsageError& e) {
    fprintf(stderr, "kolvane1-fleet-session: %s\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    fprintf(stderr, "kolvane1-fleet-session: error: %s\n", e.what());
    return 2;
  }
}
