// kolvane1-report: reads the status files collected from many desktops and
// sums up how their mail replication stands.
#include <stdio.h>

#include <string>
#include <vector>

#include "run.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int Main(const std::vector<std::string>& args) {
  report::Options options;
  std::string error;
  bool help = false;
  if (!report::ParseCommandLine(args, &options, &error, &help)) {
    fprintf(stderr, "kolvane1-report: %s\n%s", error.c_str(), report::kUsageText);
    return report::kUsage;
  }
  if (help) {
    fputs(report::kUsageText, stdout);
    return 0;
  }
  std::string out, err;
  int status = report::Run(options, &out, &err, nullptr);
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  fputs(err.c_str(), stderr);
  return status;
}

}  // namespace

#ifdef _WIN32
// The wide command line, so that paths outside the ANSI code page survive.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &arg[0], size, nullptr, nullptr);
    args.push_back(arg);
  }
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
