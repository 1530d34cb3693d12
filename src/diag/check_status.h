// The translation of a client status into the log: every client call whose
// failure the survey or the host reports goes through CheckStatus, so that
// each failure reads the same way, the status word whole and then the
// client's own text for it.
#ifndef KOLVANE1_DIAG_CHECK_STATUS_H
#define KOLVANE1_DIAG_CHECK_STATUS_H

#include "client/host_interface.h"

// 1 when `status` is 0; otherwise logs the step's failure with the client's
// error text and returns 0.
int CheckStatus(OcStatus status, const char* label);

#endif  // KOLVANE1_DIAG_CHECK_STATUS_H
