// Many client threads delivering notification 63 at once, across window
// boundaries: one survey per window, never two at the same time, also when a
// window opens while the previous window's survey is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_client.h"
#include "host/notifications.h"
#include "platform/platform.h"
#include "state/extension_state.h"
#include "unit_support.h"

namespace {

const char kStressCache[] = "c:\\data\\cache.oxw";

TEST(Stress, OneSurveyPerWindowAcrossWindowBoundaries) {
  fake::Reset();
  std::string folder = unit::MakeTempFolder();
  fake::client().dataDirectory = folder;
  // Window n starts at n * (length + 1) seconds.
  auto windowStart = [](int64_t n) { return n * (KV_WINDOW_LENGTH + 1); };
  const int64_t windows = 12;

  std::atomic<uint64_t> notifications{0};
  std::atomic<int> clockMoved{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto waitForNotifications = [&](uint64_t count) {
    uint64_t seen = notifications.load();
    while (notifications.load() < seen + count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  };
  // The first survey keeps running until the clock has passed into the next
  // window and the other threads have hammered that window for a while.
  fake::client().duringSurvey = [&](int64_t now) {
    if (now != fake::kEpoch) return;
    while (clockMoved.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    waitForNotifications(20000);
  };

  unit::Notify(OC_NOTIFY_CLIENT_READY);
  ASSERT_EQ(g_state.armed, 1);

  const int threadCount = 32;
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < threadCount) std::this_thread::yield();
      while (!done.load()) {
        unit::Notify(OC_NOTIFY_DATABASE_OPEN, kStressCache);
        notifications.fetch_add(1);
      }
    });
  }
  for (int64_t n = 1; n < windows; ++n) {
    while (fake::client().surveyCount.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Window 1 opens while the survey of window 0 is still running.
    fake::client().now = fake::kEpoch + windowStart(n);
    clockMoved = 1;
    waitForNotifications(n == 1 ? 1000 : 20000);
  }
  while (fake::client().surveyCount.load() < windows &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  waitForNotifications(20000);
  done = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(fake::client().surveyOverlaps.load(), 0) << "two surveys ran at once";
  std::vector<int64_t> times = fake::client().surveyTimes;
  ASSERT_EQ(times.size(), static_cast<size_t>(windows));
  // A survey runs with the time its notification took; a thread preempted
  // between taking the time and claiming the survey may bring the start of
  // the window before.
  EXPECT_EQ(times[0], fake::kEpoch);
  for (int64_t n = 1; n < windows; ++n) {
    EXPECT_TRUE(times[n] == fake::kEpoch + windowStart(n) ||
                times[n] == fake::kEpoch + windowStart(n - 1))
        << "survey " << n << " at " << times[n] - fake::kEpoch;
  }
  EXPECT_EQ(fake::SecondsOf(KvLoadTime(&g_state.windowStart)),
            fake::kEpoch + windowStart(windows - 1));
  EXPECT_EQ(PlatformAtomicLoad(&g_state.surveyBusy), 1);
  EXPECT_EQ(PlatformAtomicLoad(&g_state.surveyRunning), 0);
  EXPECT_EQ(unit::LogMessages(folder + "/kolvane1.log"),
            std::vector<std::string>{"Ostra is starting."});
  unit::RemoveTree(folder);
}

// The first notifications of all threads at once, half of them 73: the paths
// are fixed once, the start is logged once, and the 73s are not lost.
TEST(Stress, ConcurrentFirstNotificationsFixThePathsOnce) {
  for (int round = 0; round < 20; ++round) {
    fake::Reset();
    std::string folder = unit::MakeTempFolder();
    fake::client().dataDirectory = folder;
    const int threadCount = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threadCount) std::this_thread::yield();
        unit::Notify(t == threadCount - 1 ? OC_NOTIFY_CLIENT_READY : OC_NOTIFY_DATABASE_OPEN,
                     "x\\names.oxd");
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(g_state.armed, 1) << "round " << round;
    EXPECT_EQ(std::string(g_state.statusFilePath), folder + "\\kolvane1.ini");
    EXPECT_EQ(unit::LogMessages(folder + "/kolvane1.log"),
              std::vector<std::string>{"Ostra is starting."});
    unit::RemoveTree(folder);
  }
}

}  // namespace
