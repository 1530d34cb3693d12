// Helpers shared by the unit tests: a scratch data folder, notifications,
// and the log read back without its time stamps.
#ifndef KOLVANE1_TESTS_HOST_UNIT_SUPPORT_H
#define KOLVANE1_TESTS_HOST_UNIT_SUPPORT_H

#include <string>
#include <vector>

#include "client/host_interface.h"
#include "support/support.h"

namespace unit {

// A fresh, empty folder under the system's temporary folder.
std::string MakeTempFolder();
using support::RemoveTree;

// Delivers notification `id` to OnNotification with `path` as the first
// argument (63) and returns the handler's result.
OcStatus Notify(uint16_t id, const char* path = nullptr);
OcStatus Terminate();

// Every line of the file, line ends removed.
std::vector<std::string> ReadLines(const std::string& path);
// The messages of a log: each line must begin with "YYYYMMDD HHMMSS" and two
// blanks (checked with EXPECT), which are removed.
std::vector<std::string> LogMessages(const std::string& logPath);
bool IsWellFormedLogLine(const std::string& line);

}  // namespace unit

#endif  // KOLVANE1_TESTS_HOST_UNIT_SUPPORT_H
