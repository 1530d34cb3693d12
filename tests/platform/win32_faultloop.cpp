// The Windows layer's fault loop, run under Wine: for every kind of status
// file and every plausible error, the writer's system calls are failed one
// after another (call 1, 2, 3, ...) until a run passes with no fault fired.
// After each run the file is byte for byte the old one or the whole new one,
// the result says which, and no temporary file is left. The log append and
// the stale-file sweep go through the same loop.
//
// usage: platform_win32_faultloop FOLDER
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/common/fault_hook.h"
#include "support/support.h"

namespace {

std::string g_folder;
int g_failures;

void Fail(const std::string& what) {
  ++g_failures;
  fprintf(stderr, "FAIL: %s\n", what.c_str());
}

std::string Read(const std::string& path, bool* exists) {
  std::string text;
  *exists = support::ReadWholeFile(path, &text);
  return text;
}

std::vector<std::string> Entries() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((g_folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) {
      names.push_back(found.cFileName);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

void Empty() {
  for (const std::string& name : Entries()) {
    std::string path = g_folder + "\\" + name;
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

const char kPlain[] = "[MailReplication]\r\nMailServer=old\r\nUsingLocalReplica=1\r\n";

// The kinds of file a key write meets. `held` keeps the file open as a
// reader would, so that the write must go in place; `utf16` lays the text
// down in UTF-16 (little-endian, with its mark), which the writer edits
// through its 8-bit form and must write back the same way, by either route.
struct Kind {
  const char* name;
  const char* text;  // null: no file
  bool hardLink;
  bool held;
  bool utf16;
};
const Kind kKinds[] = {
    {"new file", NULL, false, false, false},
    {"ordinary file", kPlain, false, false, false},
    {"UTF-8 mark", "\xef\xbb\xbf[MailReplication]\r\nMailServer=old\r\nUsingLocalReplica=1\r\n",
     false, false, false},
    {"hard-linked file", kPlain, true, false, false},
    {"file held open by a reader", kPlain, false, true, false},
    {"UTF-16 file, replaced", kPlain, false, false, true},
    {"UTF-16 file, hard-linked, in place", kPlain, true, false, true},
    {"UTF-16 file held open by a reader, in place", kPlain, false, true, true},
};

// The bytes of `text` as the file of `kind` holds them.
std::string Encoded(const Kind& kind, const char* text) {
  if (!kind.utf16) return text;
  std::string wide = "\xff\xfe";
  for (const char* c = text; *c != '\0'; ++c) {
    wide += *c;
    wide += '\0';
  }
  return wide;
}

// A longer value makes the text grow, a removal shrinks it: the in-place
// write takes its room first in one case and cuts the file in the other.
struct Write {
  const char* key;
  const char* value;
  const char* after;  // kPlain's text after the write
};
const Write kWrites[] = {
    {"MailServer", "a-new-and-much-longer-server-name/Acme",
     "[MailReplication]\r\nMailServer=a-new-and-much-longer-server-name/Acme\r\n"
     "UsingLocalReplica=1\r\n"},
    {"UsingLocalReplica", NULL, "[MailReplication]\r\nMailServer=old\r\n"},
};

struct Error {
  const char* name;
  DWORD error;
  int shortWrite;
};
const Error kErrors[] = {
    {"disk full", ERROR_DISK_FULL, 0},
    {"sharing violation", ERROR_SHARING_VIOLATION, 0},
    {"access denied", ERROR_ACCESS_DENIED, 0},
    {"short write", 0, 1},
};

std::vector<std::string> Temporaries() {
  std::vector<std::string> left;
  for (const std::string& name : Entries()) {
    if (name.compare(0, 10, ".kolvane1-") == 0) left.push_back(name);
  }
  return left;
}

struct Laid {
  HANDLE held;
};

Laid Lay(const Kind& kind, const std::string& path) {
  Empty();
  Laid laid = {INVALID_HANDLE_VALUE};
  if (kind.text == NULL) return laid;
  support::WriteWholeFile(path, Encoded(kind, kind.text));
  if (kind.hardLink) CreateHardLinkA((g_folder + "\\link.ini").c_str(), path.c_str(), NULL);
  if (kind.held) {
    laid.held = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  }
  return laid;
}

void Unlay(const Laid& laid) {
  if (laid.held != INVALID_HANDLE_VALUE) CloseHandle(laid.held);
}

// The route of the systems before Windows Vista, which have no by-handle
// file information call: a named temporary file, attributes set by name and
// a rename by name. The fault hook takes the call away for the whole run.
bool g_oldRoute;

void Arm(uint32_t call, uint32_t error) {
  PlatformFaultArm(call, error);
  if (g_oldRoute) PlatformFaultRefuse("SetFileInformationByHandle", ERROR_CALL_NOT_IMPLEMENTED);
}

std::string Route() { return g_oldRoute ? " [without the by-handle call]" : ""; }

void KeyWrites() {
  const std::string path = g_folder + "\\kolvane1.ini";
  for (const Kind& kind : kKinds) {
    for (const Write& write : kWrites) {
      if (kind.text == NULL && write.value == NULL) continue;
      // The new text, from a run without faults.
      Laid laid = Lay(kind, path);
      Arm(0, 0);
      int clean =
          PlatformWriteProfileString("MailReplication", write.key, write.value, path.c_str());
      PlatformFaultDisarm();
      Unlay(laid);
      bool exists;
      const std::string expected = Read(path, &exists);
      if (!clean) Fail(std::string(kind.name) + ": the write fails without a fault");
      // The new text, in the file's own encoding: a UTF-16 file stays
      // UTF-16 with its mark.
      if (kind.text == kPlain && expected != Encoded(kind, write.after)) {
        Fail(std::string(kind.name) + ", " + write.key + ": without a fault the file holds " +
             support::Visible(expected));
      }
      for (const Error& error : kErrors) {
        const std::string where =
            std::string(kind.name) + ", " + write.key + ", " + error.name + Route();
        int n = 1;
        for (;; ++n) {
          laid = Lay(kind, path);
          PlatformFaultForgetOnceOnly();
          Arm(n, error.shortWrite ? PLATFORM_FAULT_SHORT_WRITE : error.error);
          int result =
              PlatformWriteProfileString("MailReplication", write.key, write.value, path.c_str());
          const int fired = PlatformFaultFired();
          const std::string call = fired ? PlatformFaultFiredCall() : "";
          PlatformFaultDisarm();
          Unlay(laid);
          const std::string at = where + ", call " + std::to_string(n) + " (" + call + ")";
          bool present;
          const std::string now = Read(path, &present);
          const bool unchanged =
              kind.text == NULL ? !present : present && now == Encoded(kind, kind.text);
          const bool whole = present && now == expected;
          if (result && !whole) Fail(at + ": reported written, the file is not the new text");
          if (!result && !unchanged) Fail(at + ": reported failed, the file changed");
          // A new text the disk did not take is not tried another way: the
          // system's writer would cut the old text on the same full disk.
          if (result && error.error == ERROR_DISK_FULL &&
              (call == "WriteFile" || call == "FlushFileBuffers")) {
            Fail(at + ": written by another route after the disk was full");
          }
          if (kind.hardLink && present) {
            bool linked;
            if (Read(g_folder + "\\link.ini", &linked) != now) Fail(at + ": the link parted");
          }
          const std::vector<std::string> left = Temporaries();
          // Without the by-handle call the temporary file has its name until
          // the rename, and where its removal by name fails it stays for the
          // next process's first write to remove: one file, of our process.
          const std::string ours = ".kolvane1-" + std::to_string(GetCurrentProcessId()) + "-";
          const bool forNextWriter = g_oldRoute && call == "DeleteFileW" && left.size() == 1 &&
                                     left[0].compare(0, ours.size(), ours) == 0;
          if (!left.empty() && !forNextWriter) Fail(at + ": a temporary file is left");
          if (!fired) break;
          if (n > 400) {
            Fail(where + ": faults fire without end");
            break;
          }
        }
        if (n == 1) Fail(where + ": no fault fired: the loop tested nothing");
        printf("%s: %d calls failed in turn\n", where.c_str(), n - 1);
      }
    }
  }
}

// Hidden, system and archive attributes come through a replacement, on both
// routes.
void Attributes() {
  const std::string path = g_folder + "\\kolvane1.ini";
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  Empty();
  support::WriteWholeFile(path, kPlain);
  SetFileAttributesA(path.c_str(), kept);
  Arm(0, 0);
  int result = PlatformWriteProfileString("MailReplication", "MailServer", "new", path.c_str());
  const uint32_t byName = PlatformFaultCallsOf("MoveFileExW");
  PlatformFaultDisarm();
  const std::string at = "attributes" + Route();
  bool present;
  const std::string now = Read(path, &present);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (!result || now.find("MailServer=new") == std::string::npos) Fail(at + ": not written");
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kept) != kept) {
    Fail(at + ": the attributes did not come through");
  }
  if (g_oldRoute != (byName > 0)) Fail(at + ": the write did not take the route asked");
  if (!Temporaries().empty()) Fail(at + ": a temporary file is left");
  printf("%s: kept\n", at.c_str());
}

// The log: a line is appended whole or not at all, and the result says which.
void LogAppends() {
  const std::string path = g_folder + "\\kolvane1.log";
  int n = 1;
  for (;; ++n) {
    Empty();
    support::WriteWholeFile(path, "20250101 000000  first\r\n");
    PlatformFaultArm(n, ERROR_ACCESS_DENIED);
    int result = PlatformAppendLogLine(path.c_str(), "20250101 000001", "second");
    const int fired = PlatformFaultFired();
    PlatformFaultDisarm();
    bool present;
    const std::string now = Read(path, &present);
    const std::string at = "log, call " + std::to_string(n);
    if (result && now != "20250101 000000  first\r\n20250101 000001  second\r\n") {
      Fail(at + ": reported written, the line is not there whole");
    }
    if (!result && now != "20250101 000000  first\r\n") Fail(at + ": reported lost, changed");
    if (!fired) break;
  }
  if (n == 1) Fail("log: no fault fired");
  printf("log: %d calls failed in turn\n", n - 1);
}

// The sweep: a leftover of a process long gone is removed or stays, and no
// fault in it fails the write that runs it.
void Sweep() {
  const std::string path = g_folder + "\\kolvane1.ini";
  const std::string leftover = g_folder + "\\.kolvane1-4000000000-0123456789abcdef.tmp";
  int n = 1;
  for (;; ++n) {
    Empty();
    support::WriteWholeFile(path, kPlain);
    support::WriteWholeFile(leftover, "half");
    PlatformFaultForgetOnceOnly();
    PlatformFaultArm(n, ERROR_ACCESS_DENIED);
    int result = PlatformWriteProfileString("MailReplication", "KeyOfTheSweep", NULL, path.c_str());
    const int fired = PlatformFaultFired();
    const std::string call = fired ? PlatformFaultFiredCall() : "";
    PlatformFaultDisarm();
    bool present;
    const std::string now = Read(path, &present);
    const std::string at = "sweep, call " + std::to_string(n) + " (" + call + ")";
    // A removal of a key that is not there changes nothing, whatever fails.
    if (now != kPlain) Fail(at + ": the status file changed");
    (void)result;
    bool left;
    Read(leftover, &left);
    if (!fired && left) Fail("sweep: the leftover stays without a fault");
    if (!fired) break;
  }
  if (n == 1) Fail("sweep: no fault fired");
  printf("sweep: %d calls failed in turn\n", n - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  CreateDirectoryA(g_folder.c_str(), NULL);
  for (int old = 0; old < 2; ++old) {
    g_oldRoute = old != 0;
    KeyWrites();
    Attributes();
  }
  g_oldRoute = false;
  LogAppends();
  Sweep();
  Empty();
  if (g_failures > 0) {
    fprintf(stderr, "%d failures\n", g_failures);
    return 1;
  }
  printf("all runs sound\n");
  return 0;
}
