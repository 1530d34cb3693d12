// The platform fault loop: each file operation of the platform layer is run
// again and again, with its system call 1, 2, 3, ... failing in turn with
// each error a desktop can give, until a run makes no call that fails. After
// every run the file must be as it was or hold the whole new text, the
// result must say which, no temporary file may be left, and a key that was
// not written must have its line in the log.
//
// Usage: platform_fault_loop FOLDER
// Prints a line per case and the calls each error was seen to hit; exits 1
// on the first broken rule, or when a case never saw its fault fire.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <errno.h>
#include <unistd.h>
#endif

#include "diag/log.h"
#include "platform/common/fault_hook.h"
#include "platform/common/journal.h"
#include "platform/platform.h"
#ifdef _WIN32
#include "platform/win32/syscalls.h"
#endif
#include "state/extension_state.h"
#include "statusfile/status_file.h"
#include "support/support.h"
#include "survey/survey.h"

using support::FileExists;
using support::ReadWholeFile;
using support::Visible;

namespace {

struct Error {
  const char* name;
  uint32_t code;
};

#ifdef _WIN32
const Error kErrors[] = {{"disk full", ERROR_DISK_FULL},
                         {"sharing violation", ERROR_SHARING_VIOLATION},
                         {"access denied", ERROR_ACCESS_DENIED},
                         {"short write", PLATFORM_FAULT_SHORT_WRITE},
                         {"disk filling up", PLATFORM_FAULT_DISK_FULL}};
const char kSeparator = '\\';
#else
const Error kErrors[] = {{"ENOSPC", ENOSPC},
                         {"EIO", EIO},
                         {"EACCES", EACCES},
                         {"EINTR", EINTR},
                         {"EPERM", EPERM},
                         {"short write", PLATFORM_FAULT_SHORT_WRITE},
                         {"disk filling up", PLATFORM_FAULT_DISK_FULL}};
const char kSeparator = '/';
#endif

// No operation here makes anywhere near this many calls; a loop that gets
// there never stops firing.
const uint32_t kMaxCalls = 400;

std::string g_folder;
int g_failures;

std::string PathOf(const char* name) { return g_folder + kSeparator + name; }

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot set up %s\n", path.c_str());
    exit(2);
  }
}

std::vector<std::string> Entries() {
  std::vector<std::string> names;
#ifdef _WIN32
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((g_folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
#else
  DIR* listing = opendir(g_folder.c_str());
  if (listing == NULL) return names;
  for (struct dirent* entry; (entry = readdir(listing)) != NULL;) names.push_back(entry->d_name);
  closedir(listing);
#endif
  return names;
}

void RemoveFile(const std::string& path) {
#ifdef _WIN32
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
#else
  unlink(path.c_str());
#endif
}

// Empties the folder, so that each run starts from its own setup.
void ClearFolder() {
  for (const std::string& name : Entries()) {
    if (name != "." && name != "..") RemoveFile(PathOf(name.c_str()));
  }
}

bool MakeHardLink(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return CreateHardLinkA(to.c_str(), from.c_str(), NULL) != 0;
#else
  return link(from.c_str(), to.c_str()) == 0;
#endif
}

#ifndef _WIN32
// An owner other than us: only root can give a file away.
const uid_t kOtherUser = 65534;
#endif

void Fail(const char* caseName, const Error& error, uint32_t call, const std::string& what) {
  const char* hit = PlatformFaultFiredCall();
  fprintf(stderr, "FAIL %s, %s at call %u (%s): %s\n", caseName, error.name, call,
          hit != NULL ? hit : "none fired", what.c_str());
  ++g_failures;
}

// ---- Key writes -----------------------------------------------------------

enum FileKind {
  kNew,
  kOrdinary,
  kNoUnnamed,  // a file system without unnamed files: the named temporary
  kHardLinked,
  kOtherOwner,
  kOtherGroup,  // a group that the new file must be given
  kUtf8Mark,
  kSweep,
  kOldFileSystem,  // no unnamed files, and no rename that refuses to replace
  kLinked,         // the path is our own symbolic link to the file
  kLockKept        // an earlier write of the process left the writers' lock file open
};

struct KeyCase {
  const char* name;
  FileKind kind;
  const char* before;  // null: no file
  const char* value;
  const char* after;
  // The text is this many filler lines longer at its start, before and
  // after: a large file takes other roads through memory.
  size_t fillerLines;
  // The old value is this many bytes longer than `before` shows (a value
  // of 'v's is appended to it): a text that shrinks a great deal.
  size_t oldValueExtra;
  // The old text ends in this much padding, as a writer killed before its
  // cut left it where no journal could be made: no new text may keep it.
  size_t padding;
};

// A new file takes the system's line ends: the Windows writer's CRLF, the
// POSIX one's LF.
#ifdef _WIN32
const char kNewFileText[] = "[MailReplication]\r\nMailServer=mail/one\r\n";
#else
const char kNewFileText[] = "[MailReplication]\nMailServer=mail/one\n";
#endif

const char kOld[] = "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=old/server\r\nOther=x\r\n";

const KeyCase kKeyCases[] = {
    {"new file", kNew, NULL, "mail/one", kNewFileText},
    {"ordinary file, longer value", kOrdinary, kOld, "mail/a-much-longer-server-name",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=mail/a-much-longer-server-name\r\n"
     "Other=x\r\n"},
    {"ordinary file, key removed", kOrdinary, kOld, NULL,
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nOther=x\r\n"},
    {"no unnamed files, new file", kNoUnnamed, NULL, "mail/one", kNewFileText},
    {"no unnamed files nor rename without replace, new file", kOldFileSystem, NULL, "mail/one",
     kNewFileText},
    {"our own link to the file", kLinked, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"no unnamed files, ordinary file", kNoUnnamed, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"other group's file", kOtherGroup, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"hard-linked file, longer value", kHardLinked, kOld, "mail/a-much-longer-server-name",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=mail/a-much-longer-server-name\r\n"
     "Other=x\r\n"},
    {"hard-linked file, shorter value", kHardLinked, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"other owner's file", kOtherOwner, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"UTF-8 mark", kUtf8Mark, "\xEF\xBB\xBF[MailReplication]\nMailServer=old\n", "mail/two",
     "\xEF\xBB\xBF[MailReplication]\nMailServer=mail/two\n"},
    {"ordinary file, lock file kept open by an earlier write", kLockKept, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"stale-file sweep", kSweep, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n"},
    {"ordinary file of 2 MB", kOrdinary, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n", 100000},
    {"ordinary file, padding a kill left", kOrdinary, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n", 0, 0, 40},
    {"hard-linked file, padding a kill left", kHardLinked, kOld, "m",
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n", 0, 0, 40},
    {"ordinary file, nothing to change but the padding", kOrdinary, kOld, "old/server", kOld, 0, 0,
     40},
    {"hard-linked file, nothing to change but the padding", kHardLinked, kOld, "old/server", kOld,
     0, 0, 40},
    {"hard-linked file shrinking by 200 KB", kHardLinked,
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n", NULL,
     "[Keep]\r\nA=1\r\n[MailReplication]\r\nOther=x\r\n", 0, 200000},
};

const char kStatusName[] = "kolvane1.ini";
const char kLogName[] = "kolvane1.log";
const char kLinkName[] = "second-link.ini";
const char kLinkTarget[] = "linked-target.ini";
const char kOldLog[] = "20260101 000000  An earlier line.\n";
#ifdef _WIN32
const char kEarlierLine[] = "20260101 000001  Earlier.\r\n";
#else
const char kEarlierLine[] = "20260101 000001  Earlier.\n";
#endif

// Planted for the sweep: a leftover of a process that has ended, which the
// sweep removes, and one of a live process (ours), which it keeps. The pid
// of the first is above any the system hands out.
const char kDeadLeftover[] = ".kolvane1-2147480000-00000000000000aa.tmp";
std::string LiveLeftover() {
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  unsigned long pid = (unsigned long)getpid();
#endif
  char name[80];
  snprintf(name, sizeof name, ".kolvane1-%lu-00000000000000bb.tmp", pid);
  return name;
}

bool IsTemporaryName(const std::string& name) {
  return name.compare(0, 10, ".kolvane1-") == 0 && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

bool CanArrange(const KeyCase& c) {
#ifdef _WIN32
  return c.kind != kOtherOwner && c.kind != kOtherGroup && c.kind != kNoUnnamed &&
         c.kind != kOldFileSystem && c.kind != kLinked;
#else
  return (c.kind != kOtherOwner && c.kind != kOtherGroup) || geteuid() == 0;
#endif
}

std::string Filler(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "Filler" + std::to_string(i) + "=xxxxxxxx\r\n";
  return text;
}

std::string Before(const KeyCase& c) {
  std::string text = Filler(c.fillerLines) + c.before;
  if (c.oldValueExtra > 0) {
    const size_t end = text.find("\r\n", text.find("MailServer="));
    text.insert(end, std::string(c.oldValueExtra, 'v'));
  }
  return text + std::string(c.padding, PROFILE_PAD_CHAR);
}

std::string After(const KeyCase& c) { return Filler(c.fillerLines) + c.after; }

void SetUp(const KeyCase& c) {
  ClearFolder();
  const std::string status = PathOf(kStatusName);
#ifndef _WIN32
  if (c.kind == kLinked) {
    WriteFile(PathOf(kLinkTarget), Before(c));
    if (symlink(kLinkTarget, status.c_str()) != 0) {
      perror("symlink");
      exit(2);
    }
  }
#endif
  if (c.before != NULL && c.kind != kLinked) WriteFile(status, Before(c));
  WriteFile(PathOf(kLogName), kOldLog);
  if (c.kind == kHardLinked && !MakeHardLink(status, PathOf(kLinkName))) {
    fprintf(stderr, "cannot make a hard link in %s\n", g_folder.c_str());
    exit(2);
  }
#ifndef _WIN32
  if (c.kind == kOtherOwner && chown(status.c_str(), kOtherUser, (gid_t)-1) != 0) {
    perror("chown");
    exit(2);
  }
  if (c.kind == kOtherGroup && chown(status.c_str(), (uid_t)-1, kOtherUser) != 0) {
    perror("chown");
    exit(2);
  }
#endif
  if (c.kind == kSweep) {
    WriteFile(PathOf(kDeadLeftover), "left by a writer that died");
    WriteFile(PathOf(LiveLeftover().c_str()), "a live writer's");
  }
  PlatformFaultForgetOnceOnly();
  // A write that changes nothing, as most of a survey's are.
  if (c.kind == kLockKept && !WriteStatusKey("Other", "x")) {
    fprintf(stderr, "cannot make the earlier write in %s\n", g_folder.c_str());
    exit(2);
  }
}

// The new text, followed by nothing or by the padding of an in-place write
// whose final cut failed (common/journal.h: readers skip it as blanks).
bool IsNewText(const KeyCase& c, const std::string& text) {
  const std::string after = After(c);
  if (text.compare(0, after.size(), after) != 0) return false;
  const bool inPlace = c.kind == kHardLinked || c.kind == kOtherOwner;
  for (size_t i = after.size(); i < text.size(); ++i) {
    if (!inPlace || text[i] != PROFILE_PAD_CHAR) return false;
  }
  return inPlace || text.size() == after.size();
}

// The old text without its padding: a write that failed after the
// padding's own cut (which every reader sees the same) leaves it.
bool PaddingCut(const KeyCase& c, const std::string& text) {
  const std::string before = Before(c);
  return c.padding > 0 && text == before.substr(0, before.size() - c.padding);
}

void CheckKeyRun(const KeyCase& c, const Error& error, uint32_t call, int written,
                 int firedInWrite) {
  std::string text;
  const bool exists = ReadWholeFile(PathOf(kStatusName), &text);
  if (written) {
    if (!exists || !IsNewText(c, text)) {
      Fail(c.name, error, call, "reported written, but the file holds " + Visible(text));
    }
  } else if (c.before == NULL ? exists : !exists || (text != Before(c) && !PaddingCut(c, text))) {
    Fail(c.name, error, call,
         "reported not written, but the file is " + (exists ? Visible(text) : "gone"));
  }
  if (c.kind == kHardLinked) {
    std::string other;
    if (!ReadWholeFile(PathOf(kLinkName), &other) || other != text) {
      Fail(c.name, error, call, "the other link holds " + Visible(other));
    }
  }
#ifndef _WIN32
  struct stat info;
  if (c.kind == kOtherOwner &&
      (stat(PathOf(kStatusName).c_str(), &info) != 0 || info.st_uid != kOtherUser)) {
    Fail(c.name, error, call, "the file lost its owner");
  }
  if (c.kind == kOtherGroup &&
      (stat(PathOf(kStatusName).c_str(), &info) != 0 || info.st_gid != kOtherUser)) {
    Fail(c.name, error, call, "the file lost its group");
  }
#endif
  const std::string live = LiveLeftover();
  for (const std::string& name : Entries()) {
    if (!IsTemporaryName(name)) continue;
    if (c.kind == kSweep && (name == live || name == kDeadLeftover)) continue;
    Fail(c.name, error, call, "a temporary file is left: " + name);
  }
  if (c.kind == kSweep) {
    std::string kept;
    if (!ReadWholeFile(PathOf(live.c_str()), &kept) || kept != "a live writer's") {
      Fail(c.name, error, call, "the sweep removed a live writer's file");
    }
    std::string dead;
    if (!firedInWrite && ReadWholeFile(PathOf(kDeadLeftover), &dead)) {
      Fail(c.name, error, call, "the sweep left a dead writer's file with no fault");
    }
  }
  std::string log;
  ReadWholeFile(PathOf(kLogName), &log);
  const std::string line = "Status file key MailServer could not be written.";
  const bool logged = log.find(line) != std::string::npos;
  // The line is missing only when the fault hit the log's own append.
  if (!written && firedInWrite && !logged) {
    Fail(c.name, error, call, "no \"could not be written\" line: " + Visible(log));
  }
  if (written && logged) Fail(c.name, error, call, "a written key logged as not written");
  if (log.compare(0, sizeof kOldLog - 1, kOldLog) != 0) {
    Fail(c.name, error, call, "the log lost its earlier text");
  }
}

// After an in-place write under a fault, the file loses its second link and
// this process writes again, now by the replacing route: whatever the
// fault left (padding whose cut failed, a journal whose removal failed, the
// old text put back) comes out as the new text alone, and no journal stays.
void CheckNextWrite(const KeyCase& c, const Error& error, uint32_t call) {
  RemoveFile(PathOf(kLinkName));
  const int again = WriteStatusKey("MailServer", c.value);
  std::string text;
  ReadWholeFile(PathOf(kStatusName), &text);
  if (!again || text != After(c)) {
    Fail(c.name, error, call, "the next write, replacing, leaves " + Visible(text));
  }
  if (FileExists(PathOf(kStatusName) + PROFILE_JOURNAL_SUFFIX)) {
    Fail(c.name, error, call, "a journal is left after the next write");
  }
}

// One run: the write and its report, as the survey makes them.
bool RunKeyCase(const KeyCase& c, const Error& error, uint32_t call) {
  SetUp(c);
  PlatformFaultArm(call, error.code);
#ifndef _WIN32
  if (c.kind == kNoUnnamed || c.kind == kOldFileSystem) {
    PlatformFaultRefuse("open_tmpfile", EOPNOTSUPP);
  }
  if (c.kind == kOldFileSystem) PlatformFaultRefuse("renameat2", EINVAL);
#endif
  const int written = WriteStatusKey("MailServer", c.value);
  const int firedInWrite = PlatformFaultFired();
  ReportUnwrittenKey(written, "MailServer");
  PlatformFaultDisarm();
  const bool fired = PlatformFaultFired() != 0;
  CheckKeyRun(c, error, call, written, firedInWrite);
  if (!fired && !written) Fail(c.name, error, call, "no fault, yet not written");
  if (c.kind == kHardLinked) CheckNextWrite(c, error, call);
  return fired;
}

// ---- Journals a killed in-place write left ---------------------------------

// What a writer killed in the middle of an in-place write leaves beside the
// file, and the file as it left it. The killed write was changing kOld's
// MailServer to kJournalNew's; the write of the run then writes "m".
enum JournalKind {
  kJournalTorn,       // the file part new, part old: the old text goes back
  kJournalPadded,     // the new text whole, with padding: the padding goes
  kJournalLineEnds,   // the same with an earlier release's padding, line ends
  kJournalCutShort,   // the journal itself not whole: the file untouched
  kJournalOtherFile,  // of a file that no longer has the name
  kJournalForeign,    // the file holds a text the write did not leave
  kJournalLink,       // a link at the journal's name (POSIX)
  kJournalOtherUser   // another user's file there (POSIX, as root)
};

struct JournalCase {
  const char* name;
  JournalKind kind;
  bool hardLinked;  // the in-place route; else the replacing one
};

const JournalCase kJournalCases[] = {
    {"journal: torn by a kill, put back, in place", kJournalTorn, true},
    {"journal: torn by a kill, put back, replaced", kJournalTorn, false},
    {"journal: new text and padding, padding cut", kJournalPadded, true},
    {"journal: new text and an earlier release's padding, cut", kJournalLineEnds, true},
    {"journal: cut short, removed", kJournalCutShort, true},
    {"journal: of a file no longer there, removed", kJournalOtherFile, true},
    {"journal: a text written since, left", kJournalForeign, true},
#ifndef _WIN32
    {"journal: a link at its name, never followed", kJournalLink, true},
    {"journal: another user's, never read", kJournalOtherUser, true},
#endif
};

// The killed write changed A and MailServer: a kill between its pages can
// leave the first change without the second.
const char kJournalNew[] = "[Keep]\r\nA=2\r\n[MailReplication]\r\nMailServer=new\r\nOther=x\r\n";
const char kJournalAfter[] = "[Keep]\r\nA=1\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n";
const char kJournalNewAfter[] = "[Keep]\r\nA=2\r\n[MailReplication]\r\nMailServer=m\r\nOther=x\r\n";
const char kJournalForeignText[] = "[MailReplication]\r\nMailServer=someone-else\r\n";
const char kJournalForeignAfter[] = "[MailReplication]\r\nMailServer=m\r\n";

std::string JournalPathOf() { return PathOf(kStatusName) + PROFILE_JOURNAL_SUFFIX; }

// The file's identity as the writers record it.
bool IdentityOf(const std::string& path, uint64_t out[2]) {
#ifdef _WIN32
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  // The file number alone: the journal lies on the file's volume.
  out[0] = 0;
  out[1] = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return ok;
#else
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  out[0] = (uint64_t)info.st_dev;
  out[1] = (uint64_t)info.st_ino;
  return true;
#endif
}

// The journal of the write of `newText` over `oldText`, as the writers make
// it.
std::string JournalOf(const std::string& oldText, const std::string& newText,
                      const uint64_t identity[2]) {
  size_t offset = 0;
  while (offset < oldText.size() && offset < newText.size() && oldText[offset] == newText[offset]) {
    ++offset;
  }
  ProfileJournal journal;
  journal.fileId[0] = identity[0];
  journal.fileId[1] = identity[1];
  journal.oldLength = oldText.size();
  journal.offset = offset;
  journal.newLength = newText.size();
  journal.prefixCheck = ProfileCheckOf(oldText.data(), offset);
  char head[PROFILE_JOURNAL_HEAD_BYTES];
  ProfileCheck check;
  ProfileJournalHead(&journal, head, &check);
  const std::string tails = oldText.substr(offset) + newText.substr(offset);
  ProfileCheckAdd(&check, tails.data(), tails.size());
  ProfileJournalSeal(head, &check);
  return std::string(head, sizeof head) + tails;
}

// The file as the kill left it, and what a whole outcome of the run is.
std::string JournalBefore(const JournalCase& c) {
  const std::string old = kOld, fresh = kJournalNew;
  switch (c.kind) {
    case kJournalTorn:  // the new text's first change, not its second
      return fresh.substr(0, fresh.find("A=2") + 3) + old.substr(fresh.find("A=2") + 3);
    case kJournalPadded: return fresh + std::string(old.size() - fresh.size(), PROFILE_PAD_CHAR);
    case kJournalLineEnds: return fresh + std::string(old.size() - fresh.size(), '\n');
    case kJournalForeign: return kJournalForeignText;
    default: return old;
  }
}

bool JournalLeftNewText(const JournalCase& c) {
  return c.kind == kJournalPadded || c.kind == kJournalLineEnds;
}

std::string JournalAfter(const JournalCase& c) {
  return c.kind == kJournalForeign ? kJournalForeignAfter
         : JournalLeftNewText(c)   ? kJournalNewAfter
                                   : kJournalAfter;
}

// Whether the case leaves a journal that no writer may touch: then no
// in-place write can be made at all.
bool JournalBlocks(const JournalCase& c) {
  return c.kind == kJournalLink || c.kind == kJournalOtherUser;
}

void SetUpJournal(const JournalCase& c) {
  ClearFolder();
  const std::string status = PathOf(kStatusName);
  WriteFile(status, JournalBefore(c));
  WriteFile(PathOf(kLogName), kOldLog);
  if (c.hardLinked && !MakeHardLink(status, PathOf(kLinkName))) {
    fprintf(stderr, "cannot make a hard link in %s\n", g_folder.c_str());
    exit(2);
  }
  uint64_t identity[2] = {0, 0};
  if (c.kind != kJournalOtherFile && !IdentityOf(status, identity)) {
    fprintf(stderr, "cannot ask for the identity of %s\n", status.c_str());
    exit(2);
  }
  std::string journal = JournalOf(kOld, kJournalNew, identity);
  if (c.kind == kJournalCutShort) journal.resize(journal.size() - 3);
#ifndef _WIN32
  if (c.kind == kJournalLink) {
    WriteFile(PathOf(kLinkTarget), journal);
    if (symlink(kLinkTarget, JournalPathOf().c_str()) != 0) {
      perror("symlink");
      exit(2);
    }
  } else {
    WriteFile(JournalPathOf(), journal);
  }
  if (c.kind == kJournalOtherUser && chown(JournalPathOf().c_str(), kOtherUser, kOtherUser) != 0) {
    perror("chown");
    exit(2);
  }
#else
  WriteFile(JournalPathOf(), journal);
#endif
  PlatformFaultForgetOnceOnly();
}

// One run under a fault, then the next writer's, unarmed: whatever the
// fault did, the file must read whole, and once the next writer has run
// hold the new text, with no journal of ours left.
bool RunJournalCase(const JournalCase& c, const Error& error, uint32_t call) {
  SetUpJournal(c);
  const std::string before = JournalBefore(c);
  PlatformFaultArm(call, error.code);
  const int written = WriteStatusKey("MailServer", "m");
  PlatformFaultDisarm();
  const bool fired = PlatformFaultFired() != 0;
  std::string text;
  ReadWholeFile(PathOf(kStatusName), &text);
  const bool blocked = JournalBlocks(c) && c.hardLinked;
  // A cut that fails after the write leaves padding, which the journal kept
  // for it has the next writer cut.
  const std::string after = JournalAfter(c);
  const bool padded = c.hardLinked && text.compare(0, after.size(), after) == 0 &&
                      text.find_first_not_of(PROFILE_PAD_CHAR, after.size()) == std::string::npos;
  // Blocked, a write can still be made when the fault stands for a folder
  // that takes no journal at all: the change lies within one page.
  if (written && text != after && !padded) {
    Fail(c.name, error, call, "reported written, but the file holds " + Visible(text));
  }
  // Not written: untouched, or settled (the old text back) and no further.
  const std::string settled = c.kind == kJournalForeign ? kJournalForeignText
                              : JournalLeftNewText(c)   ? kJournalNew
                                                        : kOld;
  if (!written && text != before && text != settled) {
    Fail(c.name, error, call, "reported not written, but the file holds " + Visible(text));
  }
  if (!fired && !written && !blocked) Fail(c.name, error, call, "no fault, yet not written");
  const int again = WriteStatusKey("MailServer", "m");
  ReadWholeFile(PathOf(kStatusName), &text);
  if (blocked && !written ? again != 0 || text != before : again == 0 || text != after) {
    Fail(c.name, error, call, "after the next write the file holds " + Visible(text));
  }
  if (FileExists(JournalPathOf()) != JournalBlocks(c)) {
    Fail(c.name, error, call,
         JournalBlocks(c) ? "the planted journal was removed"
                          : "a journal is left after the next write");
  }
  std::string other;
  if (c.hardLinked && (!ReadWholeFile(PathOf(kLinkName), &other) || other != text)) {
    Fail(c.name, error, call, "the other link holds " + Visible(other));
  }
  return fired;
}

// ---- Section read, log append ------------------------------------------------

struct ReadCase {
  const char* name;
  size_t fillerLines;  // ahead of the section: a large file is read in pieces
};

const ReadCase kReadCases[] = {{"section read", 0}, {"section read, large file", 4000}};

bool RunReadCase(const ReadCase& c, const Error& error, uint32_t call) {
  if (error.code == PLATFORM_FAULT_SHORT_WRITE) return false;  // a read writes nothing
  ClearFolder();
  const std::string text = "[Keep]\r\n" + Filler(c.fillerLines) +
                           "[MailReplication]\r\nMailServer=mail/one\r\nOther=x\r\n";
  WriteFile(PathOf(kStatusName), text);
  const char expected[] = "MailServer=mail/one\0Other=x\0";
  char buffer[256];
  PlatformFaultArm(call, error.code);
  uint32_t length = PlatformReadProfileSection("MailReplication", buffer, sizeof buffer,
                                               PathOf(kStatusName).c_str());
  PlatformFaultDisarm();
  const bool fired = PlatformFaultFired() != 0;
  const bool whole =
      length == sizeof expected - 1 && memcmp(buffer, expected, sizeof expected) == 0;
  const bool nothing = length == 0 && buffer[0] == '\0';
  if (!whole && !(fired && nothing)) {
    Fail(c.name, error, call,
         "read " + std::to_string(length) + " characters: " + Visible(std::string(buffer, length)));
  }
  return fired;
}

enum LogKind { kLogPlain, kLogKept, kLogLinked };
const char* const kLogCaseNames[] = {"log append", "log append, log kept open",
                                     "log append through our own link"};

// kLogKept: the log was written to before, and is still open; kLogLinked:
// its path is our own symbolic link to it.
bool RunLogCase(LogKind kind, const Error& error, uint32_t call) {
  const char* name = kLogCaseNames[kind];
  const bool kept = kind == kLogKept;
  ClearFolder();
  PlatformFaultForgetOnceOnly();
  const std::string earlier = kept ? std::string(kOldLog) + kEarlierLine : kOldLog;
  WriteFile(kind == kLogLinked ? PathOf(kLinkTarget) : PathOf(kLogName), kOldLog);
#ifndef _WIN32
  if (kind == kLogLinked && symlink(kLinkTarget, PathOf(kLogName).c_str()) != 0) {
    perror("symlink");
    exit(2);
  }
#endif
  if (kept) PlatformAppendLogLine(PathOf(kLogName).c_str(), "20260101 000001", "Earlier.");
  PlatformFaultArm(call, error.code);
  const int result =
      PlatformAppendLogLine(PathOf(kLogName).c_str(), "20260102 000000", "A new line.");
  PlatformFaultDisarm();
  const bool fired = PlatformFaultFired() != 0;
  std::string log;
  ReadWholeFile(PathOf(kLogName), &log);
#ifdef _WIN32
  const std::string line = "20260102 000000  A new line.\r\n";
#else
  const std::string line = "20260102 000000  A new line.\n";
#endif
  if (log != earlier && log != earlier + line)
    Fail(name, error, call, "the log holds " + Visible(log));
  if (!fired && log == earlier) Fail(name, error, call, "no fault, yet no line");
  // A line cut by a full disk is taken out again, and never reported done.
  if (result != (log == earlier + line)) {
    Fail(name, error, call,
         std::string("reported ") + (result ? "written" : "not written") + ", the log holds " +
             Visible(log));
  }
  return fired;
}

// Runs one case under every error, call 1, 2, ... until nothing fires.
template <typename Run>
// The disk filling up for good (`fillsDisk`) is tried on the log alone: a
// key write's failure is logged, and on a disk that stays full that line
// cannot be.
void Loop(const char* name, Run run, bool writes = true, bool fillsDisk = false) {
  std::map<std::string, std::set<std::string>> hits;
  for (const Error& error : kErrors) {
    if (error.code == PLATFORM_FAULT_DISK_FULL && !fillsDisk) continue;
    uint32_t call = 1;
    for (; call <= kMaxCalls; ++call) {
      if (!run(error, call)) break;
      hits[error.name].insert(PlatformFaultFiredCall());
    }
    if (call == 1 && (writes || error.code != PLATFORM_FAULT_SHORT_WRITE)) {
      fprintf(stderr, "FAIL %s, %s: the fault never fired\n", name, error.name);
      ++g_failures;
    } else if (call > kMaxCalls) {
      fprintf(stderr, "FAIL %s, %s: still firing after %u calls\n", name, error.name, kMaxCalls);
      ++g_failures;
    }
  }
  printf("%s:", name);
  for (const auto& entry : hits) {
    printf(" %s [", entry.first.c_str());
    const char* space = "";
    for (const std::string& call : entry.second) {
      printf("%s%s", space, call.c_str());
      space = " ";
    }
    printf("]");
  }
  printf("\n");
}

#ifdef _WIN32
// The log's stamps past the end of a 32-bit time_t (2038-01-19 03:14:07
// UTC), which the DLL's runtime has: the layer's clock is set through its
// call table, and each line must carry the local time that Wine's own
// conversion gives for that moment. The reference applies the zone's bias
// in force now, the layer the bias of the date itself: they agree in a zone
// without summer time (the test machines'); in a zone with it they may part
// by that bias, and the line is then held to the date's own rule instead.
FILETIME g_fakeNow;
void WINAPI FakeClock(LPFILETIME now) { *now = g_fakeNow; }

void ClockCases() {
  const SYSTEMTIME kMoments[] = {
      {2038, 1, 2, 19, 3, 14, 10, 0},  // three seconds past the 32-bit end
      {2038, 6, 2, 1, 12, 0, 0, 0},
      {2100, 3, 1, 1, 23, 59, 59, 0},  // 2100 is no leap year
      {2026, 12, 4, 31, 8, 30, 0, 0},  // before the end, for comparison
  };
  TIME_ZONE_INFORMATION zone;
  const bool summerTime =
      GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && zone.DaylightDate.wMonth != 0;
  for (const SYSTEMTIME& moment : kMoments) {
    ClearFolder();
    SystemTimeToFileTime(&moment, &g_fakeNow);
    SYSTEMTIME local;
    FILETIME localFile;
    if (summerTime) {
      SystemTimeToTzSpecificLocalTime(NULL, &moment, &local);
    } else {
      FileTimeToLocalFileTime(&g_fakeNow, &localFile);
      FileTimeToSystemTime(&localFile, &local);
    }
    char expected[64];
    snprintf(expected, sizeof expected, "%04u%02u%02u %02u%02u%02u  Ostra is starting.\r\n",
             local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
    g_win32Calls.GetSystemTimeAsFileTime = FakeClock;
    LogMessage("Ostra is starting.");
    g_win32Calls.GetSystemTimeAsFileTime = g_win32DefaultCalls.GetSystemTimeAsFileTime;
    std::string log;
    ReadWholeFile(PathOf(kLogName), &log);
    if (log != expected) {
      fprintf(stderr, "FAIL clock at %04u-%02u-%02u: the log holds %s, expected %s\n", moment.wYear,
              moment.wMonth, moment.wDay, Visible(log).c_str(), Visible(expected).c_str());
      ++g_failures;
    }
  }
  printf("clock: %u moments stamped\n", (unsigned)(sizeof kMoments / sizeof kMoments[0]));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  // The survey's writer and log, pointed at the folder, as the path
  // notification leaves them.
  snprintf(g_state.statusFilePath, sizeof g_state.statusFilePath, "%s",
           PathOf(kStatusName).c_str());
  snprintf(g_state.logPath, sizeof g_state.logPath, "%s", PathOf(kLogName).c_str());
  PlatformAtomicStore(&g_state.pathsState, KV_PATHS_FIXED);

  for (const KeyCase& c : kKeyCases) {
    if (!CanArrange(c)) {
      printf("%s: skipped (needs root)\n", c.name);
      continue;
    }
    // Padding alone, in place, goes by a cut: the write writes nothing.
    const bool cutOnly = c.kind == kHardLinked && c.padding > 0 && strcmp(c.before, c.after) == 0;
    Loop(
        c.name, [&](const Error& error, uint32_t call) { return RunKeyCase(c, error, call); },
        !cutOnly);
  }
  for (const JournalCase& c : kJournalCases) {
#ifndef _WIN32
    if (c.kind == kJournalOtherUser && geteuid() != 0) {
      printf("%s: skipped (needs root)\n", c.name);
      continue;
    }
#endif
    Loop(
        c.name, [&](const Error& error, uint32_t call) { return RunJournalCase(c, error, call); },
        !JournalBlocks(c));
  }
  for (const ReadCase& c : kReadCases) {
    Loop(
        c.name, [&](const Error& error, uint32_t call) { return RunReadCase(c, error, call); },
        false);
  }
#ifdef _WIN32
  const LogKind kinds[] = {kLogPlain, kLogKept};
#else
  const LogKind kinds[] = {kLogPlain, kLogKept, kLogLinked};
#endif
  for (LogKind kind : kinds) {
    Loop(
        kLogCaseNames[kind],
        [&](const Error& error, uint32_t call) { return RunLogCase(kind, error, call); }, true,
        true);
  }
#ifdef _WIN32
  ClockCases();
#endif
  ClearFolder();
  if (g_failures != 0) {
    fprintf(stderr, "%d broken runs\n", g_failures);
    return 1;
  }
  return 0;
}
