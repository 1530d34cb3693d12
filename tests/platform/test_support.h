// Small helpers shared by the platform tests.
#ifndef KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H
#define KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "support/support.h"

using support::FileExists;
using support::FolderEntries;
using support::ReadWholeFile;
using support::TempFolder;
using support::Visible;
using support::WriteWholeFile;

// A case's description as a test name: every character but letters and
// digits becomes '_'.
std::string CaseName(const char* description);

// Set by a test to a pipe's write end: ExtensionUnload writes 'U' to it.
extern int g_unloadSignalFd;

#endif  // KOLVANE1_TESTS_PLATFORM_TEST_SUPPORT_H
