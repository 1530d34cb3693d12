// The program as the entry points of both systems start it.
#ifndef KOLVANE1_REPORT_MAIN_H
#define KOLVANE1_REPORT_MAIN_H

#include <string>
#include <vector>

namespace report {

// The arguments in UTF-8, the program's own name left out; the exit status.
// Each system's entry point (main_posix.cpp, main_win32.cpp) takes them in
// the form that system keeps them.
int Main(const std::vector<std::string>& args);

}  // namespace report

#endif  // KOLVANE1_REPORT_MAIN_H
