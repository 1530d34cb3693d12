#include "diag/check_status.h"

#include "diag/log.h"

namespace {

// Capacity of the client's error text, terminator included.
const uint16_t kErrorTextCapacity = 256;

}  // namespace

int CheckStatus(OcStatus status, const char* label) {
  if (status == 0) {
    return 1;
  }
  if (label == nullptr) {
    label = "";
  }
  // The full word, flag bits included, so the log shows what the client said.
  LogMessage("%s failed, error code = %hu.", label, status);
  char text[kErrorTextCapacity];
  text[0] = '\0';
  OcStatus code = static_cast<OcStatus>(status & ~OC_STATUS_FLAG_BITS);
  if (OcErrorText(nullptr, code, text, kErrorTextCapacity) != 0) {
    text[kErrorTextCapacity - 1] = '\0';
    LogMessage("Error description is \"%s\".", text);
  }
  return 0;
}
