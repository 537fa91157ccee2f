#include "src/db/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for `cond`.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(TimerTest, FiresOnceAfterTheLastReset) {
  std::atomic<int> fired{0};
  Timer t([&] { ++fired; });
  EXPECT_FALSE(t.Pending());
  t.Reset(1h);
  t.Reset(1ms);  // a reset replaces the pending firing
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));
  EXPECT_FALSE(t.Pending());
  // Re-armed after it fired.
  t.Reset(1ms);
  ASSERT_TRUE(Eventually([&] { return fired == 2; }));

  t.Reset(200ms);
  t.Reset(1h);  // pushed far away: does not fire now
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(t.Pending());
  t.Stop();
  EXPECT_FALSE(t.Pending());
}

TEST(TimerTest, ShutdownWaitsForARunningCallbackAndEndsTheTimer) {
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> fired{0};
  Timer t([&] {
    ++fired;
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  t.Reset(0ns);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  t.Shutdown();
  EXPECT_TRUE(finished);
  t.Reset(0ns);  // ignored after shutdown
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Pending());
}

TEST(TimerTest, UnarmedTimerStartsNoThread) {
  Timer t([] {});
  t.Stop();
  t.Shutdown();
  EXPECT_FALSE(t.Pending());
}

}  // namespace
}  // namespace vexa::core
