// The system calls of the Windows layer's file work, made through one table
// so that a test can put a failing function in the place of any of them and
// see that each failure has the outcome chosen for it. Only the files of
// src/platform/win32 and the platform tests include this header.
//
// The table costs one indirect call per system call; the notification fast
// path makes none of these calls.
#ifndef KOLVANE1_PLATFORM_WIN32_SYSCALLS_H
#define KOLVANE1_PLATFORM_WIN32_SYSCALLS_H

#include <windows.h>
#include <aclapi.h>

// name, result type, parameter list, arguments. SetFileInformationByHandle came with
// Windows Vista and is not imported: its entry starts as a resolver that
// looks it up on first use and puts the call (or one that fails with
// ERROR_CALL_NOT_IMPLEMENTED) in its place.
#define KOLVANE1_WIN32_SYSTEM_CALLS(X)                                                           \
  X(CreateFileW, HANDLE,                                                                         \
    (LPCWSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES t, DWORD c, DWORD f, HANDLE m),          \
    (p, a, s, t, c, f, m))                                                                       \
  X(ReadFile, BOOL, (HANDLE h, LPVOID d, DWORD n, LPDWORD g, LPOVERLAPPED o), (h, d, n, g, o))   \
  X(WriteFile, BOOL, (HANDLE h, LPCVOID d, DWORD n, LPDWORD g, LPOVERLAPPED o), (h, d, n, g, o)) \
  X(FlushFileBuffers, BOOL, (HANDLE h), (h))                                                     \
  X(SetFilePointer, DWORD, (HANDLE h, LONG l, PLONG p, DWORD m), (h, l, p, m))                   \
  X(SetEndOfFile, BOOL, (HANDLE h), (h))                                                         \
  X(GetFileInformationByHandle, BOOL, (HANDLE h, LPBY_HANDLE_FILE_INFORMATION i), (h, i))        \
  X(QueryFileFacts, BOOL, (HANDLE h, LPBY_HANDLE_FILE_INFORMATION i), (h, i))                    \
  X(LockFileEx, BOOL, (HANDLE h, DWORD f, DWORD r, DWORD l, DWORD u, LPOVERLAPPED o),            \
    (h, f, r, l, u, o))                                                                          \
  X(GetFileAttributesW, DWORD, (LPCWSTR p), (p))                                                 \
  X(SetFileAttributesW, BOOL, (LPCWSTR p, DWORD a), (p, a))                                      \
  X(MoveFileExW, BOOL, (LPCWSTR f, LPCWSTR t, DWORD o), (f, t, o))                               \
  X(DeleteFileW, BOOL, (LPCWSTR p), (p))                                                         \
  X(FindFirstFileW, HANDLE, (LPCWSTR p, LPWIN32_FIND_DATAW d), (p, d))                           \
  X(FindNextFileW, BOOL, (HANDLE h, LPWIN32_FIND_DATAW d), (h, d))                               \
  X(GetFileType, DWORD, (HANDLE h), (h))                                                         \
  X(GetSecurityInfo, DWORD,                                                                      \
    (HANDLE h, SE_OBJECT_TYPE t, SECURITY_INFORMATION i, PSID * o, PSID * g, PACL * d, PACL * s, \
     PSECURITY_DESCRIPTOR * r),                                                                  \
    (h, t, i, o, g, d, s, r))                                                                    \
  X(SetFileInformationByHandle, BOOL, (HANDLE h, int k, LPVOID r, DWORD n), (h, k, r, n))        \
  X(WritePrivateProfileStringA, BOOL, (LPCSTR s, LPCSTR k, LPCSTR v, LPCSTR p), (s, k, v, p))    \
  X(GetPrivateProfileSectionA, DWORD, (LPCSTR s, LPSTR b, DWORD n, LPCSTR p), (s, b, n, p))      \
  X(GetSystemTimeAsFileTime, void, (LPFILETIME t), (t))

// QueryFileFacts is ours: the size, link count and file index of an open
// file (the other fields zero), asked of the file alone. The system's
// GetFileInformationByHandle also asks the volume for its serial number,
// which under Wine costs a round of requests to the mount manager on every
// call; where the system's native query is missing, it is what answers.
BOOL WINAPI Win32QueryFileFacts(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out);

struct Win32SystemCalls {
#define KOLVANE1_WIN32_CALL_FIELD(name, result, parameters, arguments) \
  result(WINAPI* name) parameters;
  KOLVANE1_WIN32_SYSTEM_CALLS(KOLVANE1_WIN32_CALL_FIELD)
#undef KOLVANE1_WIN32_CALL_FIELD
};

// The calls in use. A test may replace entries and must put back what it
// found; nothing else writes to it.
extern Win32SystemCalls g_win32Calls;
// The calls as the layer starts with them.
extern const Win32SystemCalls g_win32DefaultCalls;

#endif  // KOLVANE1_PLATFORM_WIN32_SYSCALLS_H
