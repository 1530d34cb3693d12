#include "system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <random>
#include <thread>

#include "convert.h"

namespace report {

namespace {

// The system's own words for an error, with its number for a search.
std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' ||
                            words.back() == L' ' || words.back() == L'.'))
    words.pop_back();
  // A number the system has no words for is still told as a number.
  if (words.empty()) return "system error " + std::to_string(error);
  return NativeToUtf8(words) + " (system error " + std::to_string(error) + ")";
}

// A handle to ask a file or folder (backup semantics) about; through a
// link to its target, which is what a listing of the path lists.
HANDLE OpenToAsk(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileIdentity IdentityOfPath(const wchar_t* path) {
  FileIdentity id;
  HANDLE h = OpenToAsk(path);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    id.device = info.dwVolumeSerialNumber;
    id.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.known = true;
  }
  CloseHandle(h);
  return id;
}

// The file's number from the system's own call: what the documented call
// for it adds, the volume's serial number, is the dear part of it under
// Wine (half a millisecond, against a microsecond for the number).
using QueryInformationFile = NTSTATUS(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                               FILE_INFORMATION_CLASS);
// FileInternalInformation, which the header leaves out.
constexpr FILE_INFORMATION_CLASS kFileInternalInformation = FILE_INFORMATION_CLASS(6);

FileIdentity NumberOfHandle(HANDLE h) {
  static const QueryInformationFile query =
      reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  FileIdentity id;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER number{};
  if (query != nullptr && query(h, &io, &number, sizeof number, kFileInternalInformation) >= 0) {
    id.file = uint64_t(number.QuadPart);
    id.known = true;
    id.numberOnly = true;
  }
  return id;
}

FileIdentity NumberOfPath(const wchar_t* path) {
  HANDLE h = OpenToAsk(path);
  if (h == INVALID_HANDLE_VALUE) return FileIdentity();
  FileIdentity id = NumberOfHandle(h);
  CloseHandle(h);
  // Without the system's call, the documented one, dear as it is.
  return id.known ? id : IdentityOfPath(path);
}

}  // namespace

bool SameFile(const FileIdentity& a, const NativePath& pathA, const FileIdentity& b,
              const NativePath& pathB) {
  if (!a.numberOnly && !b.numberOnly) return a == b;
  if (!a.known || !b.known || a.file != b.file) return false;
  return IdentityOfPath(pathA.c_str()) == IdentityOfPath(pathB.c_str());
}

const wchar_t kSeparator = L'\\';

std::string NativeToUtf8(const NativePath& path) {
  if (path.empty()) return std::string();
  int size =
      WideCharToMultiByte(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, path.data(), int(path.size()), &out[0], size, nullptr, nullptr);
  return out;
}

std::string ShownPath(const NativePath& path) {
  NativePath shown = path;
  std::replace(shown.begin(), shown.end(), L'/', L'\\');
  return NativeToUtf8(shown);
}

FileIdentity IdentityOf(const std::filesystem::path& path) { return IdentityOfPath(path.c_str()); }

bool SamePathText(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring &x = a.native(), &y = b.native();
  if (x.size() != y.size()) return false;
  // The file systems compare names by the upper case of each UTF-16 unit.
  for (size_t i = 0; i < x.size(); ++i) {
    wchar_t p = x[i], q = y[i];
    if (p == q) continue;
    if (p == L'/') p = L'\\';
    if (q == L'/') q = L'\\';
    CharUpperBuffW(&p, 1);
    CharUpperBuffW(&q, 1);
    if (p != q) return false;
  }
  return true;
}

FILE* OpenForReading(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"rb"); }

FILE* StandardInputBytes() {
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}

namespace {

// A file handle as a stream of the C library; the handle is closed with
// the stream, or here when it cannot become one.
FILE* StreamOfHandle(HANDLE h, std::string* error) {
  int fd = _open_osfhandle(intptr_t(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    *error = "cannot make a stream of the file";
    CloseHandle(h);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    *error = strerror(errno);
    _close(fd);
  }
  return file;
}

// The path a handle's file is at, links resolved, without the "\\?\"
// the system puts before it.
// Asked of the system by name: the build names the oldest system the
// library runs on, which has no such call, and no symbolic links either.
bool FinalPath(HANDLE h, std::wstring* path) {
  using FinalPathCall = DWORD(WINAPI*)(HANDLE, wchar_t*, DWORD, DWORD);
  static const FinalPathCall finalPath = reinterpret_cast<FinalPathCall>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
  if (finalPath == nullptr) return false;
  std::wstring buffer(1024, L'\0');
  DWORD length = finalPath(h, &buffer[0], DWORD(buffer.size()), 0);
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = finalPath(h, &buffer[0], DWORD(buffer.size()), 0);
  }
  if (length == 0 || length >= buffer.size()) return false;
  buffer.resize(length);
  if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0) buffer = L"\\" + buffer.substr(7);
  else if (buffer.compare(0, 4, L"\\\\?\\") == 0) buffer = buffer.substr(4);
  *path = buffer;
  return true;
}

}  // namespace

bool ExamineOutput(const std::filesystem::path& path, OutputKind* kind,
                   std::filesystem::path* place, std::string* error) {
  // Opened to ask, through any link, as a device or pipe opens without
  // waiting: NUL, CON and \\.\pipe\NAME are no files on a disk.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path.c_str(), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // The console (CON) opens only for reading or writing; opened so, an
  // existing file is left as it is.
  if (h == INVALID_HANDLE_VALUE && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
    h = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) SetLastError(e);
  }
  if (h == INVALID_HANDLE_VALUE) {
    e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) {
      *error = SystemMessage(e);
      return false;
    }
    // A link to nothing: the file it would name is not told by a call of
    // this system's, and replacing the link would lose it.
    DWORD own = GetFileAttributesW(path.c_str());
    if (own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT)) {
      *error = "it is a link to nothing";
      return false;
    }
    // Nothing there: the file is made there.
    *kind = OutputKind::kReplaced;
    *place = path;
    return true;
  }
  DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  std::wstring final;
  DWORD attributes = GetFileAttributesW(path.c_str());
  bool link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // Asked of every file, not only of one that shows as a link: a host's
  // link under an emulator shows as the file it names.
  bool resolved = type == FILE_TYPE_DISK && !folder && FinalPath(h, &final);
  CloseHandle(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    *kind = OutputKind::kStream;
    *place = path;
    return true;
  }
  if (folder) {
    *error = link ? "it is a link to a folder" : "it is a folder";
    return false;
  }
  if (type != FILE_TYPE_DISK) {
    *error = "it is not a file";
    return false;
  }
  *kind = OutputKind::kReplaced;
  // Through a link, the file it names is replaced, in its own folder.
  *place = resolved ? std::filesystem::path(final) : path;
  return true;
}

FILE* OpenStream(const std::filesystem::path& path, unsigned, bool* busy, std::string* error) {
  // A pipe's server is there when its path opens; no wait is needed. Each
  // client of a pipe has an instance of its own, so two runs' bytes do not
  // mix there, and nothing is locked.
  *busy = false;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = SystemMessage(GetLastError());
    return nullptr;
  }
  return StreamOfHandle(h, error);
}

// Windows names standard output by no path.
bool IsStandardOutput(const std::filesystem::path&) { return false; }

FILE* StandardOutputBytes() {
  _setmode(_fileno(stdout), _O_BINARY);
  return stdout;
}

FILE* CreateTemporary(const std::filesystem::path& place, std::filesystem::path* temp,
                      std::string* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = TemporaryName(place, uint32_t(GetCurrentProcessId()));
    HANDLE h = CreateFileW(temp->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      *error = SystemMessage(e);
      return nullptr;
    }
    FILE* file = StreamOfHandle(h, error);
    if (file == nullptr) DeleteFileW(temp->c_str());
    return file;
  }
  *error = "no free name for a temporary file beside it";
  return nullptr;
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* reason) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  *reason = ": " + SystemMessage(GetLastError());
  return false;
}

bool OutputLock::Take(const std::filesystem::path& place, unsigned waitSeconds, bool* busy,
                      std::string* error) {
  Release();
  *busy = false;
  std::filesystem::path path = place;
  path += L".lock";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (true) {
    // Shared with no one, and gone when its handle closes, also when the
    // process ends any other way.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      path_ = path;
      handle_ = intptr_t(h);
      return true;
    }
    DWORD e = GetLastError();
    // Access is denied, for a moment, to a lock file whose deletion is
    // pending as its run closes it.
    bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED;
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      *busy = e == ERROR_SHARING_VIOLATION;
      *error = *busy ? "another run is writing it (" + NativeToUtf8(path.native()) + " is locked)"
                     : SystemMessage(e);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void OutputLock::Release() {
  if (handle_ == -1) return;
  CloseHandle(HANDLE(handle_));
  handle_ = -1;
}

std::string LastErrorText() { return SystemMessage(GetLastError()); }

std::string Slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

ReadableFile::~ReadableFile() {
  if (handle_ != -1) CloseHandle(HANDLE(handle_));
}

bool ReadableFile::Open(const NativePath& path, bool identify, StatusRecord* record) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME)
      record->Add(kMissing, "no such file");
    else record->Add(kUnreadable, "cannot open: " + SystemMessage(e));
    return false;
  }
  handle_ = intptr_t(h);
  // Opening a pipe or a device does not wait, reading it may: only a file
  // on a disk is read.
  DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    record->Add(kUnreadable, type == FILE_TYPE_PIPE   ? "is a pipe (a FIFO or socket)"
                             : type == FILE_TYPE_CHAR ? "is a device"
                                                      : "not a regular file");
    return false;
  }
  if (identify) identity = NumberOfHandle(h);
  return true;
}

long long ReadableFile::Read(char* into, size_t size, StatusRecord* record) {
  DWORD got = 0;
  if (!ReadFile(HANDLE(handle_), into, DWORD(size), &got, nullptr)) {
    record->Add(kUnreadable, "read failed: " + SystemMessage(GetLastError()));
    return -1;
  }
  return got;
}

struct FolderLister::State {
  NativePath path;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // `data` holds an entry not yet handed out
};

FolderLister::FolderLister() : state_(new State) {}

FolderLister::~FolderLister() {
  if (state_->find != INVALID_HANDLE_VALUE) FindClose(state_->find);
}

bool FolderLister::Open(const NativePath& path, bool, bool whole, std::string* error) {
  // The identity is what stops a loop where a link does not show as one:
  // a link on a file system the system reaches through a redirector (and
  // a host's symbolic link under an emulator) lists as a plain folder.
  // Of what the listing lists, the link's target where the folder is a
  // link that does not show as one: FindFirstFileW follows it.
  identity = whole ? IdentityOfPath(path.c_str()) : NumberOfPath(path.c_str());
  state_->path = path;
  std::wstring pattern = path;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  state_->find = FindFirstFileW(pattern.c_str(), &state_->data);
  if (state_->find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty folder on some file systems has not even "." to find.
    if (e == ERROR_FILE_NOT_FOUND) return true;
    *error = SystemMessage(e);
    return false;
  }
  state_->pending = true;
  return true;
}

bool FolderLister::Next(NativePath* name, EntryKind* kind, std::string* error) {
  while (true) {
    if (state_->find == INVALID_HANDLE_VALUE) return false;
    if (!state_->pending) {
      if (!FindNextFileW(state_->find, &state_->data)) {
        DWORD e = GetLastError();
        if (e != ERROR_NO_MORE_FILES) *error = SystemMessage(e);
        return false;
      }
    }
    state_->pending = false;
    const wchar_t* n = state_->data.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    *name = n;
    DWORD attributes = state_->data.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A symbolic link or junction to a folder, or a mounted volume.
      *kind =
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kFolderLink : EntryKind::kFolder;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
      *kind = EntryKind::kOther;
      otherKind = "a device";
    } else {
      *kind = EntryKind::kFile;
    }
    return true;
  }
}

// Windows opens no file by a folder's handle: the whole path it is.
bool ReadableFile::OpenIn(const FolderLister& folder, const NativePath& name, bool,
                          StatusRecord* record) {
  NativePath path = folder.state_->path;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += kSeparator;
  return Open(path + name, false, record);
}

namespace {

std::mutex interruptMutex;
// Both under `interruptMutex`.
std::function<void()>* interruptCleanup = nullptr;
bool interruptCleaned = false;

void CleanUpOnce() {
  if (!interruptCleaned) (*interruptCleanup)();
  interruptCleaned = true;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  // Every event this handler is called for ends the process: Ctrl-C,
  // Ctrl-Break, the console closed, logoff and shutdown.
  std::lock_guard<std::mutex> lock(interruptMutex);
  if (interruptCleanup == nullptr) return FALSE;
  CleanUpOnce();
  // Not ExitProcess: the other threads are stopped where they stand, and
  // the runtime's exit work could wait on a lock one of them holds.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

struct InterruptGuard::State {
  std::function<void()> cleanup;
};

InterruptGuard::InterruptGuard(std::function<void()> cleanup) : state_(new State) {
  state_->cleanup = std::move(cleanup);
  {
    std::lock_guard<std::mutex> lock(interruptMutex);
    interruptCleanup = &state_->cleanup;
    interruptCleaned = false;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptGuard::~InterruptGuard() {
  {
    // While the handler still takes the events: one that came later would
    // end the process before the caller could clean up.
    std::lock_guard<std::mutex> lock(interruptMutex);
    CleanUpOnce();
  }
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(interruptMutex);
    interruptCleanup = nullptr;
  }
  delete state_;
}

std::tm LocalTime(std::time_t t) {
  std::tm parts{};
  localtime_s(&parts, &t);
  return parts;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// The desktops' code page through the system's own converter, as the
// desktops themselves turn it into text.
bool CodePageKnown(unsigned codePage) { return IsValidCodePage(codePage) != 0; }

Converter::Converter(unsigned codePage) : codePage_(codePage), handle_(nullptr) {}
Converter::~Converter() {}

bool Converter::FromCodePage(const std::string& in, std::string* out) {
  int length = int(in.size());
  bool clean = true;
  int size = MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, in.data(), length, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (size <= 0) {
    // The system's own substitution, U+FFFD or the code page's default
    // character, keeps the rest of the value readable.
    clean = false;
    flags = 0;
    size = MultiByteToWideChar(codePage_, 0, in.data(), length, nullptr, 0);
  }
  if (size <= 0) {
    *out += kReplacementCharacter;
    return false;
  }
  std::wstring wide(size_t(size), L'\0');
  MultiByteToWideChar(codePage_, flags, in.data(), length, &wide[0], size);
  *out += NativeToUtf8(wide);
  return clean;
}

std::string PathToUtf8(const std::filesystem::path& path) { return NativeToUtf8(path.native()); }

std::filesystem::path Utf8ToPath(const std::string& text) {
  if (text.empty()) return std::filesystem::path();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], size);
  return std::filesystem::path(wide);
}

}  // namespace report
