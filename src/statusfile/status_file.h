// The status file, kolvane1.ini in the client's data folder: the extension's
// product, read by other software and never read back here.
#ifndef KOLVANE1_STATUSFILE_STATUS_FILE_H
#define KOLVANE1_STATUSFILE_STATUS_FILE_H

#include "statusfile/status_keys.h"

// The section that holds every key the extension writes.
#define KV_STATUS_SECTION "MailReplication"

// Values up to this many bytes (terminator included) are copied into a fixed
// buffer to have their line breaks blanked. Every value the survey holds in a
// fixed buffer fits; the one longer value, the cluster list, lives in a heap
// buffer of the survey's own and is blanked there (BlankLineBreaks, in
// diag/line_breaks.h) before it is written.
#define KV_STATUS_VALUE_CAPACITY 512

// Writes `key` = `value` into section MailReplication of kolvane1.ini; an
// empty value keeps "key=", a null value removes the key. Returns 1 when the
// file took the write, 0 when it did not (a full disk, a read-only file, a
// path that is no file, or a value refused below); the caller logs that, and
// nothing is retried.
//
// A value reaches the file with each CR and LF replaced by a blank, so that
// text from outside (a server name, a path, a template item) can never add a
// line, a key or a section to the file; every other byte is written as it
// stands. A value longer than KV_STATUS_VALUE_CAPACITY - 1 that still holds a
// line break is not written at all: blank it in place first.
int WriteStatusKey(const char* key, const char* value);

// Logs "Status file key <key> could not be written." when `written` is 0:
// called right after the line that tells what the key was set to, so that a
// write the file refused is never left looking done.
void ReportUnwrittenKey(int written, const char* key);

// Writes the table's `key` (statusfile/status_keys.h) as WriteStatusKey
// does, logs what it was set to and then, when the file refused the write,
// the report above. The log line names the key in the row's words: a KV_TEXT
// key logs "<words> set to "<value>".", a KV_DIGITS key "<words> set to
// <value>."; a null value, which removes the key, shows as "" in either
// form. The log shows a value's line breaks as blanks, as the file receives
// it.
void RecordKey(StatusKey key, const char* value);

#endif  // KOLVANE1_STATUSFILE_STATUS_FILE_H
