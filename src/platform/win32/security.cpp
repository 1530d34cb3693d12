// Whose a file is and who may use it: what a replacement must not change.
#include <windows.h>
#include <aclapi.h>

#include <string.h>

#include "platform/win32/internal.h"

namespace {

// The user's identifier, kept once one thread has found it: the token of a
// process does not change user, and asking for it costs a request to the
// system on every write.
char g_userBuffer[256];
volatile LONG g_userState;  // 0 none, 1 being stored, 2 stored

PSID LookUpUser(char* buffer, DWORD capacity) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return NULL;
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, capacity, &needed);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : NULL;
}

}  // namespace

PSID Win32CurrentUser(void) {
  if (g_userState == 2) return reinterpret_cast<TOKEN_USER*>(g_userBuffer)->User.Sid;
  // Found in a buffer of this call's own, then published by the one thread
  // that wins; a thread that loses waits the moment the copy takes.
  char local[256];
  PSID user = LookUpUser(local, sizeof local);
  if (user == NULL) return NULL;
  if (InterlockedCompareExchange(&g_userState, 1, 0) == 0) {
    memcpy(g_userBuffer, local, sizeof local);
    // The identifier points into the record: re-aim it at the kept copy.
    TOKEN_USER* kept = reinterpret_cast<TOKEN_USER*>(g_userBuffer);
    kept->User.Sid = g_userBuffer + (static_cast<char*>(user) - local);
    InterlockedExchange(&g_userState, 2);
    return kept->User.Sid;
  }
  while (g_userState != 2) SwitchToThread();
  return reinterpret_cast<TOKEN_USER*>(g_userBuffer)->User.Sid;
}

int Win32OwnedBy(HANDLE file, PSID user) {
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (g_win32Calls.GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL,
                                   NULL, NULL, &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  int same = owner != NULL && user != NULL && EqualSid(owner, user);
  LocalFree(descriptor);
  return same;
}

int Win32FetchSecurity(HANDLE file, Win32Security* out) {
  out->owner = NULL;
  out->access = NULL;
  out->descriptor = NULL;
  return g_win32Calls.GetSecurityInfo(
             file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
             &out->owner, NULL, &out->access, NULL, &out->descriptor) == ERROR_SUCCESS;
}

void Win32ReleaseSecurity(Win32Security* security) {
  if (security->descriptor != NULL) LocalFree(security->descriptor);
  security->descriptor = NULL;
}

int Win32SameAccess(const Win32Security* file, HANDLE temporary) {
  PACL fresh = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (file->descriptor == NULL ||
      g_win32Calls.GetSecurityInfo(temporary, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                                   &fresh, NULL, &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  int same;
  // No access list at all grants everyone everything; only another such
  // file matches it.
  if (file->access == NULL || fresh == NULL) {
    same = file->access == NULL && fresh == NULL;
  } else {
    same = file->access->AclSize == fresh->AclSize &&
           memcmp(file->access, fresh, file->access->AclSize) == 0;
  }
  LocalFree(descriptor);
  return same;
}
