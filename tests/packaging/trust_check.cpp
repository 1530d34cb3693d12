// Asks the system's own trust check (WinVerifyTrust, the Authenticode
// policy) about a signed program, as Windows does before it trusts one.
// Prints the outcome's name and exits 0 for a trusted file, 1 for a file
// without a signature, 2 for a signature whose digest does not match the
// file, 3 for anything else.
// usage: trust_check FILE
#include <windows.h>
// The trust declarations build on the base types above.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: trust_check FILE\n");
    return 3;
  }
  WCHAR path[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0) {
    fprintf(stderr, "trust_check: %s: the path does not fit\n", argv[1]);
    return 3;
  }
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // A throwaway root has no revocation list to ask for.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (result == 0) {
    printf("trust_check: %s: trusted\n", argv[1]);
    return 0;
  }
  if (result == static_cast<LONG>(TRUST_E_NOSIGNATURE)) {
    printf("trust_check: %s: no signature\n", argv[1]);
    return 1;
  }
  if (result == static_cast<LONG>(TRUST_E_BAD_DIGEST)) {
    printf("trust_check: %s: the digest does not match\n", argv[1]);
    return 2;
  }
  printf("trust_check: %s: 0x%08lX\n", argv[1], static_cast<unsigned long>(result));
  return 3;
}
