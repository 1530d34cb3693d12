// A generated fleet of status files for the report's benchmarks.
#ifndef KOLVANE1_BENCH_REPORT_TREE_H
#define KOLVANE1_BENCH_REPORT_TREE_H

#include <stdint.h>

#include <string>

// Makes `folder` hold `count` status files, 1,000 to a site folder, each a
// host's own folder with kolvane1.ini when `hostFolders` is set, else
// site/host-N.ini. A finished tree carries a stamp and is reused as it is.
// Returns false with a message when the disk refuses.
bool EnsureTree(const std::string& folder, uint64_t count, bool hostFolders, std::string* error);

#endif  // KOLVANE1_BENCH_REPORT_TREE_H
