// What each system call the report makes per host costs, one thread, warm:
// report_calls TREE. Built for POSIX and, with the cross compiler, as a
// Windows program to run under Wine, so that the two columns side by side
// show where the Windows build's time goes.
//
// For each host folder of a generated tree (site/host/kolvane1.ini): list
// the folder; open the folder, ask its number (and, apart, its whole
// identity), close it; open the status file, ask its type, read it to the
// end, close it.
// Each line printed is "call count microseconds-per-call".
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
  const char* name;
  double seconds = 0;
  unsigned long count = 0;
};

// "whole-identity" is what the walk asks of a root only: its number and its
// device (on Windows the volume's serial number); below a root the walk
// asks the number alone ("folder-number").
enum { kList, kOpenFolder, kNumber, kCloseFolder, kOpen, kType, kRead, kClose, kWhole, kCosts };
Cost costs[kCosts] = {{"list-folder"},  {"open-folder"}, {"folder-number"},
                      {"close-folder"}, {"open-file"},   {"file-type"},
                      {"read-file"},    {"close-file"},  {"whole-identity"}};

struct Timed {
  explicit Timed(int which) : which_(which), start_(Clock::now()) {}
  ~Timed() {
    costs[which_].seconds += std::chrono::duration<double>(Clock::now() - start_).count();
    ++costs[which_].count;
  }
  int which_;
  Clock::time_point start_;
};

#ifdef _WIN32
using Text = std::wstring;
const wchar_t kSep = L'\\';

// The file number as the walk asks it below a root, from ntdll.
using QueryInformationFile = NTSTATUS(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                               FILE_INFORMATION_CLASS);
const QueryInformationFile query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
    GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));

std::vector<Text> Folders(const Text& folder) {
  std::vector<Text> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.cFileName[0] != L'.')
      out.push_back(folder + kSep + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

unsigned long long Host(const Text& folder) {
  unsigned long entries = 0;
  {
    Timed t(kList);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do ++entries;
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
  }
  HANDLE folderHandle;
  {
    Timed t(kOpenFolder);
    folderHandle =
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (folderHandle != INVALID_HANDLE_VALUE) {
    {
      Timed t(kNumber);
      IO_STATUS_BLOCK io{};
      LARGE_INTEGER number;
      if (query != nullptr)
        query(folderHandle, &io, &number, sizeof number, FILE_INFORMATION_CLASS(6));
    }
    {
      Timed t(kWhole);
      BY_HANDLE_FILE_INFORMATION info;
      GetFileInformationByHandle(folderHandle, &info);
    }
    Timed t(kCloseFolder);
    CloseHandle(folderHandle);
  }
  HANDLE h;
  {
    Timed t(kOpen);
    h = CreateFileW((folder + L"\\kolvane1.ini").c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return 0;
  {
    Timed t(kType);
    if (GetFileType(h) != FILE_TYPE_DISK) entries = 0;
  }
  unsigned long long bytes = 0;
  {
    Timed t(kRead);
    char buffer[4096];
    DWORD got;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes += got;
  }
  {
    Timed t(kClose);
    CloseHandle(h);
  }
  return entries > 0 ? bytes : 0;
}

Text FromArgument(const wchar_t* arg) { return arg; }
#else
using Text = std::string;

std::vector<Text> Folders(const Text& folder) {
  std::vector<Text> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* entry = readdir(dir))
    if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
      out.push_back(folder + "/" + entry->d_name);
  closedir(dir);
  return out;
}

unsigned long long Host(const Text& folder) {
  unsigned long entries = 0;
  {
    Timed t(kList);
    if (DIR* dir = opendir(folder.c_str())) {
      while (readdir(dir) != nullptr) ++entries;
      closedir(dir);
    }
  }
  int folderFd;
  {
    Timed t(kOpenFolder);
    folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (folderFd >= 0) {
    struct stat st;
    {
      Timed t(kNumber);
      fstat(folderFd, &st);
    }
    {
      Timed t(kWhole);
      fstat(folderFd, &st);
    }
    Timed t(kCloseFolder);
    close(folderFd);
  }
  int fd;
  {
    Timed t(kOpen);
    fd = open((folder + "/kolvane1.ini").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return 0;
  {
    Timed t(kType);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) entries = 0;
  }
  unsigned long long bytes = 0;
  {
    Timed t(kRead);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes += (unsigned long long)got;
  }
  {
    Timed t(kClose);
    close(fd);
  }
  return entries > 0 ? bytes : 0;
}

Text FromArgument(const char* arg) { return arg; }
#endif

template <typename Char>
int Main(int argc, Char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: report_calls TREE\n");
    return 2;
  }
  std::vector<Text> hosts;
  for (const Text& site : Folders(FromArgument(argv[1])))
    for (const Text& host : Folders(site)) hosts.push_back(host);
  // Once untimed, so that both systems start warm.
  for (const Text& host : hosts) Host(host);
  for (Cost& c : costs) c = Cost{c.name};
  unsigned long long bytes = 0, files = 0;
  for (const Text& host : hosts) {
    unsigned long long got = Host(host);
    bytes += got;
    files += got > 0;
  }
  printf("hosts %zu files %llu bytes %llu\n", hosts.size(), files, bytes);
  for (const Cost& c : costs)
    printf("%s %lu %.3f\n", c.name, c.count, c.count ? c.seconds * 1e6 / double(c.count) : 0.0);
  return files == hosts.size() && !hosts.empty() ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return Main(argc, argv); }
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
