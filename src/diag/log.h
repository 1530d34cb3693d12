// The time-stamped diagnostic log, kolvane1.log in the client's data folder.
#ifndef KOLVANE1_DIAG_LOG_H
#define KOLVANE1_DIAG_LOG_H

#include "platform/common/format.h"

// Capacities of the two parts of a line, terminators included. A longer
// message is cut to its first KV_LOG_MESSAGE_CAPACITY - 1 bytes.
#define KV_LOG_STAMP_CAPACITY 81
#define KV_LOG_MESSAGE_CAPACITY 4096

// Appends one line: local time "%Y%m%d %H%M%S", two blanks, the message,
// with each CR and LF of the formatted message shown as a blank, so that no
// text an argument brings can add a line. Dropped while the log path is not
// yet fixed; never reports failure.
void LogMessage(const char* format, ...) KV_PRINTF_FORMAT(1, 2);

// The same, to the log at `path`. Only for the thread that fixes the paths:
// it writes the first line before it publishes them to the other threads.
void LogMessageTo(const char* path, const char* format, ...) KV_PRINTF_FORMAT(2, 3);

#endif  // KOLVANE1_DIAG_LOG_H
