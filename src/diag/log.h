// The time-stamped diagnostic log, kolvane1.log in the client's data folder.
#ifndef KOLVANE1_DIAG_LOG_H
#define KOLVANE1_DIAG_LOG_H

#if defined(__GNUC__)
#define KV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define KV_PRINTF_FORMAT(f, a)
#endif

// Appends one line: local time "%Y%m%d %H%M%S", two blanks, the message.
// Dropped while the log path is not yet fixed; never reports failure.
void LogMessage(const char* format, ...) KV_PRINTF_FORMAT(1, 2);

#endif  // KOLVANE1_DIAG_LOG_H
