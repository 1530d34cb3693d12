// An earlier run's JSON lines: the desktops it read, their states and
// since when they were in them, so that this run can say what changed
// since. Of each desktop only what the comparison needs is kept.
#ifndef KOLVANE1_REPORT_SINCE_H
#define KOLVANE1_REPORT_SINCE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output.h"
#include "state.h"

namespace report {

class Earlier {
 public:
  // Reads the file a line at a time; false with a message naming the line
  // and column of the first fault. `name` is the file's, for the messages;
  // `staleDays` this run's, for the lines of a run that wrote no states.
  bool Read(const std::string& name, FILE* file, int staleDays, std::string* error);

  // The earlier state of a desktop of this run: nullptr when that run did
  // not have it. A name that run had once matches by name, whatever the
  // path; a name it had more than once matches by path as well. `since`:
  // since when it was in that state, in ParseStatusTime's minutes (-1:
  // unknown). Safe from several threads at once.
  const char* Find(const std::string& desktop, const std::string& path, int64_t* since);

  // The earlier desktops that no Find matched: those gone since.
  std::vector<Listed> Gone() const;

  const EarlierCounts& counts() const { return counts_; }

 private:
  // A million desktops are kept as offsets into one text rather than as
  // strings of their own each, and the path only as a hash, which is all
  // that telling two desktops of one name apart needs.
  struct Piece {
    uint32_t at = 0, length = 0;
  };
  struct Entry {
    Piece desktop, site;
    uint64_t pathHash;
    int64_t since;  // minutes; -1: the earlier run's time
    uint32_t next;  // the next entry of the same name, or kNone
    uint8_t state;
    bool judged;  // false: a 1.0.0 line, `since` holds its survey's time
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  std::string_view View(Piece p) const { return std::string_view(pool_).substr(p.at, p.length); }
  std::string pool_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, uint32_t> byDesktop_;  // the first entry of a name
  std::unique_ptr<std::atomic<bool>[]> matched_;
  int64_t asOf_ = -1;  // minutes
  EarlierCounts counts_;
};

uint64_t PathHash(const std::string& path);

}  // namespace report

#endif  // KOLVANE1_REPORT_SINCE_H
