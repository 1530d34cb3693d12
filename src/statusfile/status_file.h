#ifndef KOLVANE1_STATUSFILE_STATUS_FILE_H
#define KOLVANE1_STATUSFILE_STATUS_FILE_H

// Writes `key` = `value` into section MailReplication of kolvane1.ini; an
// empty value keeps "key=", a null value removes the key. The outcome is not
// reported: a failed write is neither logged nor retried.
void WriteStatusKey(const char* key, const char* value);

#endif  // KOLVANE1_STATUSFILE_STATUS_FILE_H
