// Reads the version block of a DLL through the system's version functions
// and compares it with the project's version, as an administrator's
// inventory tool would see it.
// usage: version_check DLL MAJOR.MINOR.PATCH
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Compares a DLL's version block with an expected version, first the numeric fields of the fixed
// part, then the strings. The whole block is read into one buffer, and the later queries return
// pointers into it. Bad arguments end the run with 2 and an unreadable block with 1, while
// differences are counted here, so that one run reports several of them before main turns the
// count into its exit code.
int g_failures = 0;

void Fail(const std::string& what) {
  fprintf(stderr, "version_check: %s\n", what.c_str());
  ++g_failures;
}

// The query names the table by its language and code page digits, as in
// \StringFileInfo\040904b0\FileVersion. An absent string is counted as a failure here and comes
// back empty, so the caller needs no check of its own.
std::string StringValue(std::vector<char>& block, const char* language, const char* name) {
  std::string query = std::string("\\StringFileInfo\\") + language + "\\" + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), query.c_str(), &value, &length) || value == nullptr) {
    Fail(std::string("no string ") + name);
    return std::string();
  }
  return std::string(static_cast<const char*>(value));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DLL MAJOR.MINOR.PATCH\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string expected = argv[2];
  unsigned major = 0, minor = 0, patch = 0;
  if (sscanf(expected.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) {
    fprintf(stderr, "version_check: '%s' is not MAJOR.MINOR.PATCH\n", argv[2]);
    return 2;
  }

  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) {
    fprintf(stderr, "version_check: %s: no version block (error %lu)\n", path, GetLastError());
    return 1;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path, 0, size, block.data())) {
    fprintf(stderr, "version_check: %s: version block unreadable\n", path);
    return 1;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  // The path "\" asks for the fixed part. Its length and signature are checked before a field is
  // read, and the strings are still compared if this part is missing.
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLength) ||
      fixed == nullptr || fixedLength < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
    Fail("no fixed file information");
  } else {
    // Each DWORD packs two 16-bit parts: 1.2.3 gives high 0x00010002 and low 0x00030000, so the
    // fourth part must be zero.
    const DWORD high = (major << 16) | minor, low = patch << 16;
    if (fixed->dwFileVersionMS != high || fixed->dwFileVersionLS != low)
      Fail("FILEVERSION differs");
    if (fixed->dwProductVersionMS != high || fixed->dwProductVersionLS != low)
      Fail("PRODUCTVERSION differs");
    if (fixed->dwFileType != VFT_DLL) Fail("file type is not a DLL");
  }

  // The strings are found through the first translation the block lists.
  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  UINT translationLength = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &translationLength) ||
      translation == nullptr || translationLength < sizeof *translation) {
    // Without a translation the name of the string table cannot be formed, so the run ends here.
    Fail("no translation");
    return 1;
  }
  // Two WORDs of four hex digits each and the terminator fill the nine bytes.
  char language[9];
  snprintf(language, sizeof language, "%04x%04x", translation->language, translation->codePage);

  const struct {
    const char* name;
    std::string value;
  } wanted[] = {
      {"FileVersion", expected},
      {"ProductVersion", expected},
      {"ProductName", "kolvane1"},
      {"InternalName", "kolvane1"},
      {"OriginalFilename", "kolvane1.dll"},
  };
  for (const auto& entry : wanted) {
    std::string got = StringValue(block, language, entry.name);
    printf("%s = %s\n", entry.name, got.c_str());
    if (got != entry.value)
      Fail(std::string(entry.name) + " is '" + got + "', expected '" + entry.value + "'");
  }
  std::string description = StringValue(block, language, "FileDescription");
  printf("FileDescription = %s\n", description.c_str());
  if (description.empty()) Fail("FileDescription is empty");

  return g_failures == 0 ? 0 : 1;
}
