#include "main.h"

#include "system.h"

// The wide command line, so that paths outside the ANSI code page survive.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(report::NativeToUtf8(argv[i]));
  return report::Main(args);
}
