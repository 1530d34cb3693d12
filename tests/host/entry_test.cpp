// MainEntryPoint and the unload hook. This test program is named like the
// client's image, so that the extension serves it; its presence object lives
// in a runtime folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_client.h"
#include "host/entry.h"
#include "host/notifications.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "unit_support.h"

namespace {

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    folder_ = unit::MakeTempFolder();
    setenv("KOLVANE1_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    // Unloading comes before the folder is removed, so the handles are closed while the runtime
    // folder still exists.
    ExtensionUnload();
    unit::RemoveTree(folder_);
  }
  std::vector<fake::Registration> Registrations() { return fake::client().registrations; }
  std::string folder_;
};

// Keeps the order of registration, so comparing the lists checks the sequence as well as the set.
std::vector<uint16_t> Ids(const std::vector<fake::Registration>& registrations) {
  std::vector<uint16_t> ids;
  for (const fake::Registration& r : registrations) ids.push_back(r.notificationId);
  return ids;
}

TEST_F(EntryTest, ServingProcessRegistersTheThreeHandlersOnce) {
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_NE(g_state.logMutex, nullptr);
  EXPECT_NE(g_state.presenceEvent, nullptr);
  std::vector<fake::Registration> made = Registrations();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].notificationId, 63);
  EXPECT_EQ(made[0].option, 2);
  EXPECT_EQ(made[0].handler, &OnNotification);
  EXPECT_EQ(made[1].notificationId, 73);
  EXPECT_EQ(made[1].option, 1);
  EXPECT_EQ(made[1].handler, &OnNotification);
  EXPECT_EQ(made[2].notificationId, 69);
  EXPECT_EQ(made[2].option, 1);
  EXPECT_EQ(made[2].handler, &OnTerminate);
  for (const fake::Registration& r : made) EXPECT_EQ(r.extensionId, 4242);
  EXPECT_NE(g_state.pathRegistration, 0u);
  EXPECT_NE(g_state.armRegistration, 0u);
  EXPECT_NE(g_state.terminateRegistration, 0u);

  // Kept to show that the second call leaves the handles as they are instead of creating new ones.
  PlatformHandle presence = g_state.presenceEvent;
  PlatformHandle mutex = g_state.logMutex;
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_EQ(Registrations().size(), 3u) << "a second call registers nothing";
  EXPECT_EQ(g_state.presenceEvent, presence);
  EXPECT_EQ(g_state.logMutex, mutex);
}

// Each failure: the result, the registrations made, whether the presence
// object stays held; then a second call once the fault is gone.
TEST_F(EntryTest, RegistrationFailures) {
  struct Case {
    const char* name;
    OcStatus idStatus;
    uint16_t failingId;
    OcStatus failingStatus;
    OcStatus result;
    std::vector<uint16_t> registered;
    std::vector<uint16_t> afterRetry;  // registrations made by the second call
  };
  // A failed extension ID or a failed 63 ends the call with nothing registered, so the retry makes
  // all three. A failed 73 is not reported: 69 still follows and the result is 0. A failed 69 is
  // returned, but 63 and 73 stay. Once 63 stands, a retry registers nothing more.
  const Case cases[] = {
      {"extension id", 0x0107, 0, 0, 0x0107, {}, {63, 73, 69}},
      {"63", 0, 63, 0x8222, 0x8222, {}, {63, 73, 69}},
      {"73", 0, 73, 0x0222, 0, {63, 69}, {}},
      {"69", 0, 69, 0x0223, 0x0223, {63, 73}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unloading first closes the handles of the case before, while the state still has them. A
    // presence object left held would make the next call passive, with no registrations at all.
    ExtensionUnload();
    fake::Reset();
    fake::client().extensionIdStatus = c.idStatus;
    // Id 0 means that no handler is made to fail.
    if (c.failingId != 0) fake::client().registrationStatus[c.failingId] = c.failingStatus;
    EXPECT_EQ(MainEntryPoint(), c.result);
    EXPECT_EQ(Ids(Registrations()), c.registered);
    EXPECT_NE(g_state.presenceEvent, nullptr) << "the presence object stays held";
    // The fake writes a nonzero value even when it refuses, so a zero here shows that the caller
    // cleared it.
    EXPECT_EQ(g_state.armRegistration != 0, c.failingId != 73 && !c.registered.empty());
    EXPECT_EQ(g_state.terminateRegistration != 0, c.failingId != 69 && !c.registered.empty());
    EXPECT_EQ(g_state.pathRegistration != 0, !c.registered.empty());
    if (c.idStatus != 0) {
      // The failed call had put 0xBEEF in the out value, which must not stay as the ID.
      EXPECT_EQ(g_state.extensionId, 0) << "a later call asks again";
    }

    // Only the fake is mended. The extension state stays as the failed call left it, because the
    // retry has to work from that.
    fake::client().extensionIdStatus = 0;
    fake::client().registrationStatus.clear();
    fake::client().registrations.clear();
    EXPECT_EQ(MainEntryPoint(), 0);
    EXPECT_EQ(Ids(Registrations()), c.afterRetry);
  }
}

TEST_F(EntryTest, PresenceHeldElsewhereLeavesThisProcessPassive) {
  int existed = -1;
  // The test plays the other process by claiming the same name first. The 0 in existed confirms
  // that nobody held it before.
  PlatformHandle other = PlatformCreatePresence(KV_PRESENCE_NAME, &existed);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(existed, 0);
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_EQ(g_state.presenceEvent, nullptr);
  EXPECT_TRUE(Registrations().empty());
  EXPECT_NE(g_state.logMutex, nullptr) << "the log mutex is created in every process";
  PlatformCloseHandle(other);

  // Once it is free, a later call claims it and registers.
  EXPECT_EQ(MainEntryPoint(), 0);
  EXPECT_NE(g_state.presenceEvent, nullptr);
  EXPECT_EQ(Registrations().size(), 3u);
}

TEST_F(EntryTest, UnloadReleasesThePresenceObject) {
  ExtensionUnload();  // nothing held: nothing to close
  EXPECT_EQ(g_state.presenceEvent, nullptr);
  ASSERT_EQ(MainEntryPoint(), 0);
  ASSERT_NE(g_state.presenceEvent, nullptr);
  ASSERT_NE(g_state.logMutex, nullptr);
  ExtensionUnload();
  EXPECT_EQ(g_state.presenceEvent, nullptr);
  EXPECT_EQ(g_state.logMutex, nullptr);
  // Unloading twice in a row must be harmless, as the handles are already null.
  ExtensionUnload();
  // Another process (here: another claim) can now hold it.
  int existed = -1;
  // Opening succeeds only while somebody holds the object, so null proves the release. Creating it
  // next must then report that it did not exist.
  PlatformHandle next = PlatformOpenPresence(KV_PRESENCE_NAME);
  EXPECT_EQ(next, nullptr);
  next = PlatformCreatePresence(KV_PRESENCE_NAME, &existed);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(existed, 0);
  PlatformCloseHandle(next);
}

}  // namespace
