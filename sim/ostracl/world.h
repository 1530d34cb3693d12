// The client's world in the working folder: where its folders lie, the
// working folder made ready, and the scenario's files laid down.
#ifndef KOLVANE1_SIM_OSTRACL_WORLD_H
#define KOLVANE1_SIM_OSTRACL_WORLD_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/scenario.h"

namespace ostracl {

struct World {
  std::string work, data, dataReported, program, programReported, system, runtime;
  bool systemIsWindows = false;

  // The folders as scenario texts name them by token.
  scenario::Folders Folders() const { return {dataReported, programReported, work, system}; }
};

// Where the world lies under the absolute working folder `workAbs`. Throws
// UsageError when its folders are too long for the client's buffers.
World PlanWorld(const scenario::Scenario& sc, const std::string& workAbs);

// Makes the working folder ready. Only a folder that carries our marker is
// ever emptied; an empty folder is adopted; anything else is refused.
void PrepareWorkdir(const std::string& dir);

// Files laid down in the Windows directory are taken away again at the end,
// and what stood there before is put back.
struct SystemFileUndo {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
      saved;  // file, backup ("" if none)
  ~SystemFileUndo() {
    std::error_code ec;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      std::filesystem::remove_all(it->first, ec);
      if (!it->second.empty()) std::filesystem::rename(it->second, it->first, ec);
    }
  }
};

// Creates the world's folders, writes the scenario's files and points the
// platform layer at the world's system and runtime folders.
void LayDown(const scenario::Scenario& sc, const World& w, SystemFileUndo* undo);

// The whole file; *ok tells whether it could be read.
std::string ReadFile(const std::string& path, bool* ok);

}  // namespace ostracl

#endif  // KOLVANE1_SIM_OSTRACL_WORLD_H
