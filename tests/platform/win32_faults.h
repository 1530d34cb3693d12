// Failing system calls for the Windows layer's tests: puts a wrapper in
// every entry of the layer's call table that counts the calls and makes the
// chosen one fail.
#ifndef KOLVANE1_TESTS_PLATFORM_WIN32_FAULTS_H
#define KOLVANE1_TESTS_PLATFORM_WIN32_FAULTS_H

#include <windows.h>

// How the chosen call fails: with `error` (GetLastError after it), or, for
// a write, by writing only half of what it was given and reporting success.
struct Win32Fault {
  int nth;           // the nth call counted (1 first); 0 fails none
  const char* call;  // only calls of this name are counted; null counts all
  DWORD error;
  int shortWrite;
};

// Installs the wrappers and the plan; counting starts afresh.
void Win32FaultsArm(const Win32Fault& fault);
// Puts the layer's own calls back. Returns 1 when the planned fault fired.
int Win32FaultsDisarm(void);
// The name of the call that failed, or "" when none did.
const char* Win32FaultsFiredCall(void);

#endif  // KOLVANE1_TESTS_PLATFORM_WIN32_FAULTS_H
