// The mail database's replica ID from the client's own configuration file:
// finds ostra.ini and hands its section Ostra to the scan.
#include <string.h>

#include "diag/log.h"
#include "platform/common/format.h"
#include "platform/platform.h"
#include "survey/survey.h"

namespace {

// Looks for ostra.ini in the client's program folder and, failing that, in the system folder, then
// takes the replica ID from its section Ostra. Each candidate path must both fit its buffer and
// name an existing file before it is accepted. The accepted path goes to the profile reader, and
// the section text it returns goes to ScanClientIniSection, which does the matching.
const char kSectionName[] = "Ostra";
const uint32_t kProgramDirectorySize = 260;
const uint32_t kPathSize = 261;
const uint32_t kSectionSize = 32768;
const uint32_t kSectionReadCapacity = 32767;

// Forms "<folder>\ostra.ini" into `out`. False when it does not fit: a cut
// path would name some other file.
bool FormCandidate(const char* folder, char* out, uint32_t capacity) {
  int n = PlatformFormat(out, capacity, "%s\\ostra.ini", folder);
  // The ending "\ostra.ini" takes 10 characters, so with a capacity of 261 a folder of 250
  // characters still fits (260 and the terminator) and one of 251 is refused.
  if (n < 0 || static_cast<uint32_t>(n) >= capacity) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool IsPresentFile(const char* path) {
  uint32_t attributes = PlatformFileAttributes(path);
  return attributes != PLATFORM_INVALID_ATTRIBUTES &&
         (attributes & PLATFORM_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

int ReplicaIdFromClientIni(OcReplicaId* outReplicaId) {
  char programDirectory[kProgramDirectorySize];
  char candidate[kPathSize];
  memset(programDirectory, 0, sizeof programDirectory);
  memset(candidate, 0, sizeof candidate);

  OcProgramDirectory(programDirectory);
  programDirectory[sizeof programDirectory - 1] = '\0';
  bool present = false;
  if (programDirectory[0] != '\0') {
    size_t n = strlen(programDirectory);
    if (programDirectory[n - 1] == '\\') {
      programDirectory[n - 1] = '\0';
    }
    present =
        FormCandidate(programDirectory, candidate, sizeof candidate) && IsPresentFile(candidate);
  }
  if (!present) {
    char systemDirectory[kPathSize];
    memset(systemDirectory, 0, sizeof systemDirectory);
    if (PlatformSystemDirectory(systemDirectory, sizeof systemDirectory) == 0) {
      return 0;
    }
    systemDirectory[sizeof systemDirectory - 1] = '\0';
    if (!FormCandidate(systemDirectory, candidate, sizeof candidate) || !IsPresentFile(candidate)) {
      return 0;
    }
  }

  // LogMessage blanks the path's line breaks, as it does every message's.
  LogMessage("Ostra.ini path is \"%s\".", candidate);

  char section[kSectionSize];
  uint32_t length =
      PlatformReadProfileSection(kSectionName, section, kSectionReadCapacity, candidate);
  if (length > kSectionReadCapacity) {
    length = kSectionReadCapacity;
  }
  OcReplicaId found;
  if (!ScanClientIniSection(section, length, &found)) {
    return 0;
  }
  *outReplicaId = found;
  LogMessage("The mail file replica ID was obtained from \"%s\".", candidate);
  return 1;
}
