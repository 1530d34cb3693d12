// The Windows platform layer under Wine: each function once through the
// system calls it wraps, with the results the extension relies on. A plain
// program (GoogleTest is not built for Windows here); it prints each failed
// check and exits non-zero.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "support/check.h"

namespace {

// Binary mode keeps each \r\n as written; text mode would turn it into \n and the log comparison
// would fail. A file that cannot be opened reads as empty.
std::string ReadBinary(const std::string& path) {
  std::string content;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return content;
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) content.append(chunk, got);
  fclose(in);
  return content;
}

}  // namespace

// The folder must already exist and be writable. Later checks build on earlier ones: the attribute
// checks need the log file that the appends create.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s WORKFOLDER (a Windows path)\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];

  char image[261];
  size_t length = PlatformMainImageName(image, sizeof image);
  // The expected name ties this program to its build: renaming the executable breaks this check
  // and the next.
  CHECK(length == strlen("platform_win32_smoke.exe"));
  CHECK(_stricmp(image, "platform_win32_smoke.exe") == 0);
  // Five bytes cannot hold the 24-character name, and the result must then be 0 with an empty
  // string, not a cut name.
  CHECK(PlatformMainImageName(image, 5) == 0 && image[0] == '\0');
  CHECK(strcmp(PlatformClientImageName(), "ostracl.exe") == 0);

  char text[] = "OSTRACL.EXE";
  PlatformLowerCase(text);
  CHECK(strcmp(text, "ostracl.exe") == 0);

  volatile int32_t word = 5;
  // The new value comes before the expected one, and the old value is returned. Expecting 4 leaves
  // the 5 in place; expecting 5 stores 9.
  CHECK(PlatformCompareExchange(&word, 9, 4) == 5 && word == 5);
  CHECK(PlatformCompareExchange(&word, 9, 5) == 5 && word == 9);
  PlatformAtomicStore(&word, -3);
  CHECK(PlatformAtomicLoad(&word) == -3);
  volatile uint64_t wide = 0;
  PlatformAtomicStore64(&wide, 0x0123456789abcdefull);
  CHECK(PlatformAtomicLoad64(&wide) == 0x0123456789abcdefull);
  PlatformYield();

  struct tm local;
  // tm_year counts from 1900, so above 100 means 2001 or later.
  CHECK(PlatformLocalTimeNow(&local) == 1 && local.tm_year > 100);

  PlatformHandle mutex = PlatformCreateSessionMutex("Kolvane1_Smoke_Mutex");
  CHECK(mutex != nullptr);
  PlatformWaitMutex(mutex);
  PlatformReleaseMutex(mutex);
  // The first handle is still open, so this asks for a name that exists and must still get a
  // handle.
  PlatformHandle again = PlatformCreateSessionMutex("Kolvane1_Smoke_Mutex");
  CHECK(again != nullptr);

  const char* presence = "Global\\Kolvane1 Smoke Event";
  CHECK(PlatformOpenPresence(presence) == nullptr);
  // Starts at neither 0 nor 1, so a call that leaves it unset fails the check.
  int existed = -1;
  PlatformHandle held = PlatformCreatePresence(presence, &existed);
  CHECK(held != nullptr && existed == 0);
  PlatformHandle opened = PlatformOpenPresence(presence);
  CHECK(opened != nullptr);
  PlatformCloseHandle(opened);
  PlatformHandle second = PlatformCreatePresence(presence, &existed);
  CHECK(second != nullptr && existed == 1);
  PlatformCloseHandle(second);
  PlatformCloseHandle(held);
  // A named object lasts until its last handle is closed, so this holds only after opened, second
  // and held are all closed.
  CHECK(PlatformOpenPresence(presence) == nullptr);

  const std::string log = folder + "\\kolvane1.log";
  // Appending keeps what is there, so a log from an earlier run would spoil the exact comparison
  // below.
  remove(log.c_str());
  CHECK(PlatformAppendLogLine(log.c_str(), "20250102 030405", "first") == 1);
  CHECK(PlatformAppendLogLine(log.c_str(), "20250102 030406", "second") == 1);
  CHECK(ReadBinary(log) == "20250102 030405  first\r\n20250102 030406  second\r\n");
  // The append does not create a missing folder; it reports 0.
  CHECK(PlatformAppendLogLine((folder + "\\absent\\kolvane1.log").c_str(), "s", "m") == 0);

  CHECK(PlatformFileAttributes(folder.c_str()) != PLATFORM_INVALID_ATTRIBUTES);
  CHECK((PlatformFileAttributes(folder.c_str()) & PLATFORM_ATTRIBUTE_DIRECTORY) != 0);
  CHECK((PlatformFileAttributes(log.c_str()) & PLATFORM_ATTRIBUTE_DIRECTORY) == 0);
  CHECK(PlatformFileAttributes((folder + "\\absent").c_str()) == PLATFORM_INVALID_ATTRIBUTES);

  char windows[261];
  uint32_t windowsLength = PlatformSystemDirectory(windows, sizeof windows);
  // The returned length leaves out the terminating null.
  CHECK(windowsLength > 0 && windowsLength == strlen(windows));
  CHECK(PlatformSystemDirectory(windows, 3) == 0);

  // The writer refuses what would break the file's lines, as on POSIX.
  const std::string ini = folder + "\\smoke.ini";
  remove(ini.c_str());
  CHECK(PlatformWriteProfileString("S", "k", "v", ini.c_str()) != 0);
  // Written as it stands, this value would end the line early and start a section T holding x=1.
  CHECK(PlatformWriteProfileString("S", "k", "a\r\n[T]\r\nx=1", ini.c_str()) == 0);
  // A reader splits at the first equals sign, so this line would come back as key a with value
  // b=v.
  CHECK(PlatformWriteProfileString("S", "a=b", "v", ini.c_str()) == 0);
  // The Windows profile call takes a null key as an order to delete the whole section; here it
  // must be refused.
  CHECK(PlatformWriteProfileString("S", nullptr, nullptr, ini.c_str()) == 0);
  char section[64];
  // Three characters of k=v and their null make 4; the null that closes the list is not counted.
  // It also shows that the refused writes left section S unchanged.
  CHECK(PlatformReadProfileSection("S", section, sizeof section, ini.c_str()) == 4);
  CHECK(memcmp(section, "k=v\0\0", 5) == 0);

  if (g_failures == 0) printf("all checks passed\n");
  // Failed checks exit with 1, which keeps them apart from the 2 of a wrong command line.
  return g_failures == 0 ? 0 : 1;
}
