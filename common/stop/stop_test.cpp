/*
 * Checks when wake-ups run, and that none can run once its subscription is destroyed.
 */
#include "vk/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

TEST(StopSignal, WakesSubscribersOnceAndLateSubscribersAtOnce) {
  vk::StopSignal stop;
  int woken = 0;
  {
    auto sub = stop.subscribe([&] { ++woken; });
    auto gone = std::make_unique<vk::StopSignal::Subscription>(stop.subscribe([&] { woken += 100; }));
    gone.reset();  // unsubscribed: never called
    EXPECT_FALSE(stop.stopped());
    stop.stop();
    stop.stop();
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(woken, 1);
  }
  // The signal is already stopped, so the wake-up runs inside subscribe(): 1 + 10 = 11.
  auto late = stop.subscribe([&] { woken += 10; });
  EXPECT_EQ(woken, 11);
}

TEST(StopSignal, UnsubscribingWaitsForARunningWakeUp) {
  // Repeated because the threads race: either the subscription goes first and the flag stays
  // untouched, or the delete waits for the store to finish.
  for (int round = 0; round < 50; ++round) {
    vk::StopSignal stop;
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto* sub = new vk::StopSignal::Subscription(stop.subscribe([p = flag.get()] { p->store(1); }));
    std::thread t([&] { stop.stop(); });
    delete sub;  // after this, the wake-up never touches the flag again
    flag.reset();
    t.join();
  }
}

}  // namespace
