// The bounded queue and wake signal between the callers, the network thread and the workers.
#include "quic_transport/hand_off_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto::transport {
namespace {

bool readable(const WakeSignal& wake, int timeout_ms) {
  pollfd p{wake.fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(HandOffQueue, FullQueueRefusesWithoutTakingTheItemAndWrapsInOrder) {
  HandOffQueue<std::string> queue(5);
  ASSERT_EQ(queue.capacity(), 8u);
  EXPECT_TRUE(queue.empty());
  for (int i = 0; i < 8; ++i) {
    std::string item = "item " + std::to_string(i);
    ASSERT_TRUE(queue.try_push(item));
  }
  std::string extra = "a ninth item, long enough not to fit a small-string buffer";
  EXPECT_FALSE(queue.try_push(extra));
  EXPECT_EQ(extra, "a ninth item, long enough not to fit a small-string buffer");
  // Pops and pushes around the ring many times over: first in, first out throughout.
  int next_in = 8, next_out = 0;
  for (int round = 0; round < 100; ++round) {
    auto out = queue.try_pop();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "item " + std::to_string(next_out++));
    std::string item = "item " + std::to_string(next_in++);
    ASSERT_TRUE(queue.try_push(item));
    EXPECT_TRUE(item.empty());  // moved in
  }
  while (auto out = queue.try_pop()) EXPECT_EQ(*out, "item " + std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(HandOffQueue, ItemsLeftInADroppedQueueAndTakenItemsAreReleased) {
  auto tracked = std::make_shared<int>(7);
  {
    HandOffQueue<std::shared_ptr<int>> queue(4);
    for (int i = 0; i < 3; ++i) {
      auto copy = tracked;
      ASSERT_TRUE(queue.try_push(copy));
    }
    EXPECT_EQ(tracked.use_count(), 4);
    { auto out = queue.try_pop(); }
    // The slot of the item taken holds nothing of it.
    EXPECT_EQ(tracked.use_count(), 3);
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(HandOffQueue, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 20'000;
  HandOffQueue<std::pair<int, int>> queue(64);  // small, so producers meet a full queue often
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) {
        std::pair<int, int> item{p, i};
        while (!queue.try_push(item)) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    auto item = queue.try_pop();
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
    ++next[item->first];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(queue.empty());
}

TEST(WakeSignal, WritesOnlyForAConsumerThatPreparedToSleepAndOncePerSleep) {
  WakeSignal wake;
  ASSERT_TRUE(wake.valid());
  wake.notify();  // nobody sleeps: nothing is written
  EXPECT_FALSE(readable(wake, 0));
  wake.prepare_sleep();
  wake.notify();
  wake.notify();
  EXPECT_TRUE(readable(wake, 0));
  wake.clear();
  EXPECT_FALSE(readable(wake, 0));  // the second notify found the sleep already ended
  wake.prepare_sleep();
  wake.cancel_sleep();  // the consumer found work and did not sleep
  wake.notify();
  EXPECT_FALSE(readable(wake, 0));
}

// A consumer that sleeps only on an empty queue always wakes for every item: no item is left
// waiting while the consumer sleeps (the wait below would then block until its bound).
TEST(WakeSignal, SleepingConsumerIsWokenForEveryItem) {
  constexpr int kItems = 5'000;
  HandOffQueue<int> queue(16);
  WakeSignal wake;
  std::atomic<int> missed_wakes{0};
  std::thread consumer([&] {
    int expected = 0;
    while (expected < kItems) {
      if (auto item = queue.try_pop()) {
        EXPECT_EQ(*item, expected);
        ++expected;
        continue;
      }
      wake.prepare_sleep();
      if (!queue.empty()) {
        wake.cancel_sleep();
        continue;
      }
      if (!readable(wake, 10'000)) ++missed_wakes;
      wake.clear();
      wake.cancel_sleep();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    int item = i;
    while (!queue.try_push(item)) std::this_thread::yield();
    wake.notify();
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it sleep now and then
  }
  consumer.join();
  EXPECT_EQ(missed_wakes.load(), 0);
}

}  // namespace
}  // namespace velto::transport
