// An earlier run's JSON lines: the desktops it read and their states, so
// that this run can say what changed since.
#ifndef KOLVANE1_REPORT_SINCE_H
#define KOLVANE1_REPORT_SINCE_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "output.h"
#include "state.h"

namespace report {

class Earlier {
 public:
  // Reads the file whole; false with a message naming the line and column
  // of the first fault.
  bool Read(const std::string& name, const std::string& text, std::string* error);

  // The earlier state of a desktop of this run: nullptr when that run did
  // not have it. A name that run had once matches by name, whatever the
  // path; a name it had more than once matches by path as well. Safe from
  // several threads at once.
  const char* Find(const std::string& desktop, const std::string& path);

  // The earlier desktops that no Find matched: those gone since.
  std::vector<Listed> Gone() const;

  const EarlierCounts& counts() const { return counts_; }

 private:
  struct Entry {
    std::string desktop, path, site, server;
    State state;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::vector<size_t>> byDesktop_;
  std::unique_ptr<std::atomic<bool>[]> matched_;
  EarlierCounts counts_;
};

}  // namespace report

#endif  // KOLVANE1_REPORT_SINCE_H
