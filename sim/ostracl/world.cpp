/*
 * Works out where the simulated client's folders lie and creates them on disk. PlanWorld only
 * computes paths and checks their lengths; PrepareWorkdir then empties or creates the working
 * folder, and LayDown fills it. They must run in that order, since emptying the folder after
 * LayDown would delete the scenario's files. Changes to a real Windows directory are recorded in
 * the caller's SystemFileUndo, which reverses them.
 */
#include "world.h"

#include <fstream>
#include <sstream>

#include "host_os.h"
#include "options.h"

namespace fs = std::filesystem;

namespace ostracl {

namespace {

const char kMarker[] = ".ostracl-work";

std::string Native(const std::string& relative) {
  std::string s = relative;
  for (char& c : s)
    if (c == '/' || c == '\\') c = hostos::kSeparator;
  return s;
}

}  // namespace

std::string ReadFile(const std::string& path, bool* ok) {
  // Binary mode keeps line ends as stored, so positions in the text are positions in the file;
  // LogTail's offset relies on this.
  std::ifstream in(path, std::ios::binary);
  *ok = bool(in);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

World PlanWorld(const scenario::Scenario& sc, const std::string& workAbs) {
  World w;
  const char sep = hostos::kSeparator;
  w.work = workAbs;
  w.data = workAbs + sep + Native(sc.client.dataDir);
  if (sc.client.dataDirLength) {
    // Pad with folders of x's up to the exact length asked for.
    size_t want = sc.client.dataDirLength - (sc.client.dataDirTrailingSeparator ? 1 : 0);
    // Padding needs room for at least a separator and one 'x', so a length equal to the unpadded
    // folder is refused too.
    if (want < w.data.size() + 2)
      throw UsageError{sc.name +
                       ": $.client.data_dir_length: " + std::to_string(sc.client.dataDirLength) +
                       " is too short: the data folder alone takes " +
                       std::to_string(w.data.size()) + " characters here"};
    while (w.data.size() < want) {
      size_t rest = want - w.data.size();
      // `rest` includes the separator. A full part takes 101 characters, but must not leave just
      // 1, which would fit a separator and no name. So with 102 left, 98 x's take 99, and the
      // remaining 3 become a separator and two x's.
      size_t part = rest <= 101 ? rest - 1 : (rest - 101 >= 2 ? 100 : 98);
      w.data += sep + std::string(part, 'x');
    }
  }
  // What the client is told may differ from where the files lie: it can be empty or end in a
  // backslash, while `data` stays the real path.
  w.dataReported =
      sc.client.dataDirEmpty ? "" : w.data + (sc.client.dataDirTrailingSeparator ? "\\" : "");
  w.program = workAbs + sep + Native(sc.client.programDir);
  w.programReported = sc.client.programDirEmpty
                          ? ""
                          : w.program + (sc.client.programDirTrailingSeparator ? "\\" : "");
  w.system = workAbs + sep + Native(sc.client.systemDir);
  std::string windows = hostos::WindowsDirectory();
  if (!windows.empty()) {
    // A real Windows directory replaces the scenario's own system folder, and the flag makes
    // LayDown set existing files aside there.
    w.system = windows;
    w.systemIsWindows = true;
  }
  w.runtime = workAbs + sep + "runtime";
  // The reported form is measured, so a trailing backslash counts: 260 characters pass, 261 do
  // not.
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

void PrepareWorkdir(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Links are not followed, so a working folder that is itself a symbolic link is refused.
  auto st = fs::symlink_status(p, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st))
      throw UsageError{"the working folder \"" + dir + "\" exists and is not a folder"};
    auto marker = fs::symlink_status(p / kMarker, ec);
    bool ours = !ec && fs::is_regular_file(marker);
    // If this fails it yields false, so a folder that cannot be examined and has no marker is
    // refused.
    bool empty = fs::is_empty(p, ec);
    if (!ours && !empty)
      throw UsageError{"the working folder \"" + dir +
                       "\" is not empty and was not made by ostracl; name another with --workdir"};
    if (ours) {
      for (auto& entry : fs::directory_iterator(p)) {
        // Keeping the marker means a folder whose emptying was interrupted is still recognised on
        // the next run.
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
  // An adopted empty folder needs it as well, or the next run would refuse the folder for its
  // contents.
  std::ofstream(p / kMarker) << "This folder was made by ostracl, which empties it on every run.\n";
}

void LayDown(const scenario::Scenario& sc, const World& w, SystemFileUndo* undo) {
  std::error_code ec;
  for (const std::string& d : {w.data, w.program, w.runtime})
    fs::create_directories(d, ec);  // a very long data folder may not be creatable: no matter
  if (!w.systemIsWindows) fs::create_directories(w.system, ec);
  for (auto& f : sc.files) {
    std::string base = f.dir == "program"  ? w.program
                       : f.dir == "system" ? w.system
                       : f.dir == "data"   ? w.data
                                           : w.work;
    fs::path target = fs::path(base) / fs::path(Native(f.name));
    if (f.dir == "system" && w.systemIsWindows) {
      fs::path backup;
      // Looks at the link itself, so even a dangling link is set aside instead of being written
      // through.
      if (fs::exists(fs::symlink_status(target, ec))) {
        backup = target;
        backup += ".ostracl-saved";
        fs::rename(target, backup, ec);
        if (ec) throw UsageError{"cannot set aside " + target.string() + ": " + ec.message()};
      }
      // Recorded before the file is written, so that a failed write is undone too. An empty backup
      // means there was nothing to put back.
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
  hostos::PointPlatformAt(w.system, w.runtime);
}

}  // namespace ostracl
