/*
 * Calls the notification handlers directly with hand-built records and reads back the log they
 * write. Notify and Terminate run the handler on the calling thread and return its result.
 * LogMessages builds on ReadLines and IsWellFormedLogLine: a malformed line fails an EXPECT but is
 * still returned, so the caller's comparison goes on.
 */
#include "unit_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "host/notifications.h"

namespace unit {

std::string MakeTempFolder() {
  std::string made = support::MakeTempFolder("kv-unit");
  EXPECT_FALSE(made.empty());
  return made;
}

OcStatus Notify(uint16_t id, const char* path) {
  // A null path still gives a non-null list with one null entry.
  void* args[1] = {const_cast<char*>(path)};
  OcNotificationRecord record{};
  record.id = id;
  record.args = args;
  return OnNotification(&record);
}

OcStatus Terminate() {
  OcNotificationRecord record{};
  record.id = OC_NOTIFY_CLIENT_EXIT;
  return OnTerminate(&record);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool IsWellFormedLogLine(const std::string& line) {
  // Eight digits, a blank, six digits and two blanks make 17; checking this first keeps the
  // indexing below in range.
  if (line.size() < 17) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8) {
      if (line[i] != ' ') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
      return false;
    }
  }
  return line[15] == ' ' && line[16] == ' ';
}

std::vector<std::string> LogMessages(const std::string& logPath) {
  std::vector<std::string> messages;
  for (const std::string& line : ReadLines(logPath)) {
    EXPECT_TRUE(IsWellFormedLogLine(line)) << "line: " << line;
    messages.push_back(line.size() >= 17 ? line.substr(17) : line);
  }
  return messages;
}

}  // namespace unit
