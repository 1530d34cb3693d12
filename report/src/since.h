// An earlier run's JSON lines: the desktops it read and their states, so
// that this run can say what changed since.
#ifndef KOLVANE1_REPORT_SINCE_H
#define KOLVANE1_REPORT_SINCE_H

#include <stddef.h>

#include <stdint.h>

#include <atomic>
#include <istream>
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
  // Reads the file line by line; false with a message naming the line and
  // column of the first fault. `name` is the file's, for the messages.
  bool Read(const std::string& name, std::istream& in, std::string* error);

  // The earlier state of a desktop of this run: nullptr when that run did
  // not have it. A name that run had once matches by name, whatever the
  // path; a name it had more than once matches by path as well. Safe from
  // several threads at once.
  const char* Find(const std::string& desktop, const std::string& path);

  // The earlier desktops that no Find matched: those gone since.
  std::vector<Listed> Gone() const;

  const EarlierCounts& counts() const { return counts_; }

 private:
  // A hundred thousand desktops are kept as offsets into one text rather
  // than as strings of their own each: a tenth of the allocations.
  struct Piece {
    uint32_t at = 0, length = 0;
  };
  struct Entry {
    Piece desktop, path, site, server;
    State state;
    uint32_t next;  // the next entry of the same name, or kNone
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  std::string_view View(Piece p) const { return std::string_view(pool_).substr(p.at, p.length); }
  std::string pool_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, uint32_t> byDesktop_;  // the first entry of a name
  std::unique_ptr<std::atomic<bool>[]> matched_;
  EarlierCounts counts_;
};

}  // namespace report

#endif  // KOLVANE1_REPORT_SINCE_H
