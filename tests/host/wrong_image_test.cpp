// Loaded into a process whose image is not the client's, the extension only
// creates the log mutex and registers nothing. This test program's own name
// is not the client's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fake_client.h"
#include "host/entry.h"
#include "state/extension_state.h"
#include "unit_support.h"

namespace {

TEST(WrongImage, RegistersNothingAndReturnsZero) {
  fake::Reset();
  std::string folder = unit::MakeTempFolder();
  setenv("KOLVANE1_RUNTIME_DIR", folder.c_str(), 1);
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_NE(g_state.logMutex, nullptr);
  EXPECT_NE(g_state.hostProcessName[0], '\0');
  EXPECT_EQ(g_state.presenceEvent, nullptr);
  EXPECT_TRUE(fake::client().registrations.empty());
  unit::RemoveTree(folder);
}

}  // namespace
