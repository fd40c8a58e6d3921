#include "lib/runtime/sync/queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/sync/cancel.h"
#include "tests/support/files.h"

namespace twk {
namespace {

// Waits (bounded) until thread `tid` of this process sleeps, as a thread
// blocked in a wait does.
bool AsleepSoon(pid_t tid) {
  return twk::testing::WaitUntil(
      [&] { return twk::testing::ProcState("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S'; },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
}

// A put that never waits: with room it puts, on a full queue the stopped
// token ends its wait at once.
template <class T>
bool PutNow(sync::BoundedQueue<T>& q, T item) {
  std::stop_source stopped;
  stopped.request_stop();
  return q.Put(std::move(item), stopped.get_token());
}

// A batched put of an item without storage to give back.
bool PutBatched(sync::BoundedQueue<int>& q, int item, const std::stop_token& token) {
  return q.PutBatchedFrom(item, token);
}

TEST(Queue, BoundedPutWakesOnCancellation) {
  sync::BoundedQueue<int> q(1);
  sync::Canceller c;
  ASSERT_TRUE(q.Put(1, c.Token()));
  std::thread t([&] { c.Cancel(); });
  EXPECT_FALSE(q.Put(2, c.Token()));  // full: only cancellation ends the wait
  t.join();
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// Batched puts: the consumer's descriptor (and a waiting consumer) learn of
// the items at half the capacity, when the queue is full, or on Publish;
// never later than that, and the capacity bounds them all the same.
TEST(Queue, BatchedPutsAreSeenAtThreeQuartersFullOrOnPublish) {
  sync::BoundedQueue<int> q(8);
  const int fd = q.ReadyFd();  // asked for before any put, as a polling consumer does
  auto ready = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  const std::stop_token none;
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(PutBatched(q, i, none));
  EXPECT_FALSE(ready());
  ASSERT_TRUE(PutBatched(q, 6, none));  // 6 of 8: three quarters
  EXPECT_TRUE(ready());
  std::vector<int> got;
  EXPECT_TRUE(q.PopBatch(got, 8, none));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(ready());

  ASSERT_TRUE(PutBatched(q, 5, none));
  EXPECT_FALSE(ready());
  q.Publish();
  EXPECT_TRUE(ready());
  // An unpublished item is still taken by whoever looks.
  ASSERT_TRUE(PutBatched(q, 6, none));
  got.clear();
  EXPECT_EQ(q.TryPopBatch(got, 8), 2u);
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
  EXPECT_FALSE(ready());

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(PutBatched(q, i, none));
  EXPECT_FALSE(PutNow(q, 9));  // full, however the items came
}

// A consumer asleep on an empty queue is woken by Publish alone, and a
// producer held by a full queue is let through by a batch taken.
TEST(Queue, BatchedHandOverWakesBothSides) {
  sync::BoundedQueue<int> q(4);
  const std::stop_token none;
  std::vector<int> got;
  std::jthread consumer([&] {
    while (got.size() < 9 && q.PopBatch(got, 2, none)) {
    }
  });
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(PutBatched(q, i, none));
  q.Publish();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A producer held by a full queue built with a room wake of four sleeps
// until four slots are free, then passes, and its item keeps its place.
TEST(Queue, ProducerWaitingForRoomIsWokenOnceEnoughIsFree) {
  sync::BoundedQueue<int> q(8, 4);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(PutNow(q, i));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> put{false};
  std::jthread producer([&] {
    tid = ::gettid();
    EXPECT_TRUE(q.Put(8));
    put = true;
  });
  // Asleep in the full queue's wait (the only place it can sleep) before any
  // slot is freed: a producer that finds room passes whatever the room wake.
  auto asleep = [&] {
    return tid.load() != 0 && twk::testing::ProcState("/proc/self/task/" + std::to_string(tid.load()) + "/stat") == 'S';
  };
  ASSERT_TRUE(twk::testing::WaitUntil(asleep, std::chrono::seconds(30), std::chrono::milliseconds(1)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.TryPop(), i);
  // Three free slots: the producer must sleep on. (A slow machine can only
  // make this look right when it is not, never the other way round.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put.load());
  EXPECT_EQ(q.TryPop(), 3);
  producer.join();  // woken by the fourth free slot
  EXPECT_TRUE(put.load());
  std::vector<int> rest;
  EXPECT_EQ(q.TryPopBatch(rest, 8), 5u);
  EXPECT_EQ(rest, (std::vector<int>{4, 5, 6, 7, 8}));
}

// Every wait for items or for room ends on its own event: the token's stop
// or the queue's close, whichever thread causes it.
TEST(Queue, EveryWaitEndsOnStopOrClose) {
  using Q = sync::BoundedQueue<int>;
  struct Case {
    const char* name;
    bool full;  // the wait is for room, not for items
    std::function<bool(Q&, const std::stop_token&)> wait;
  };
  const Case cases[] = {
      {"Pop", false, [](Q& q, const std::stop_token& t) { return q.Pop(t).has_value(); }},
      {"PopBatch", false,
       [](Q& q, const std::stop_token& t) {
         std::vector<int> out;
         return q.PopBatch(out, 4, t);
       }},
      {"PopBatchOr", false,
       [](Q& q, const std::stop_token& t) {
         std::vector<int> out;
         return q.PopBatchOr(out, 4, t, [] { return false; });
       }},
      {"Put", true, [](Q& q, const std::stop_token& t) { return q.Put(2, t); }},
      {"PutBatchedFrom", true, [](Q& q, const std::stop_token& t) { return PutBatched(q, 2, t); }},
  };
  for (const Case& c : cases) {
    for (const bool by_close : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_close ? " closed" : " stopped"));
      Q q(1);
      if (c.full) {
        ASSERT_TRUE(PutNow(q, 1));
      }
      std::stop_source stop;
      const pid_t waiter = ::gettid();
      std::jthread ender([&] {
        // Once the waiting thread sleeps (an end that comes before the
        // wait must end it too, so a state seen early proves no less).
        EXPECT_TRUE(AsleepSoon(waiter));
        if (by_close) {
          q.Close();
        } else {
          stop.request_stop();
        }
      });
      EXPECT_FALSE(c.wait(q, stop.get_token()));
    }
  }
}

// A consumer waiting for items or a second event (a timer's tick) is woken
// by that event alone and comes back without items; items that are queued
// come with it.
TEST(Queue, PopBatchOrEndsOnItsOwnConditionToo) {
  sync::BoundedQueue<int> q(4);
  std::atomic<bool> ticked{false};
  std::vector<int> out;
  const pid_t waiter = ::gettid();
  std::jthread ticker([&] {
    EXPECT_TRUE(AsleepSoon(waiter));
    ticked = true;
    q.Interrupt();
  });
  EXPECT_TRUE(q.PopBatchOr(out, 4, std::stop_token{}, [&] { return ticked.load(); }));
  EXPECT_TRUE(out.empty());
  ticker.join();

  ASSERT_TRUE(PutNow(q, 7));
  EXPECT_TRUE(q.PopBatchOr(out, 4, std::stop_token{}, [&] { return ticked.load(); }));
  EXPECT_EQ(out, std::vector<int>{7});
  q.Close();
  out.clear();
  EXPECT_FALSE(q.PopBatchOr(out, 4, std::stop_token{}, [&] { return ticked.load(); }));  // closed and empty
}

// The flushing loop's ticker sets its flag and calls Interrupt() without the
// queue's lock, so a tick can land between the consumer's test of its
// condition and its sleep. That tick must end the wait, or the batch it
// stands for goes out one interval late. The window is widened here by
// having the condition itself deliver the tick, from another thread, just
// after it has found none. A wait that sleeps through it never returns (the
// test's timeout then ends it).
TEST(Queue, TickLandingJustBeforeTheSleepEndsTheWait) {
  sync::BoundedQueue<int> q(4);
  std::atomic<bool> ticked{false};
  int tests = 0;
  auto interrupted = [&] {
    const bool seen = ticked.load();
    // The first test is the wait's quick look before it sets up; the second
    // is the last one before it sleeps.
    if (++tests == 2) {
      std::thread([&] {
        ticked = true;
        q.Interrupt();
      }).join();
    }
    return seen;
  };
  std::vector<int> out;
  EXPECT_TRUE(q.PopBatchOr(out, 4, std::stop_token{}, interrupted));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ticked.load());
}

// Storage the consumer gives back reaches the producer, never the contents
// it held, and the queue keeps no more of it than its capacity.
TEST(Queue, GivenBackStorageIsReusedUpToTheCapacity) {
  sync::BoundedQueue<std::string> q(4);
  const std::stop_token none;
  std::string item(100, 'a');
  ASSERT_TRUE(q.PutBatchedFrom(item, none));
  std::vector<std::string> got;
  ASSERT_EQ(q.TryPopBatch(got, 4), 1u);
  EXPECT_EQ(got[0], std::string(100, 'a'));
  const char* const room = got[0].data();
  q.Recycle(got);
  EXPECT_TRUE(got.empty());

  item.assign(50, 'b');
  ASSERT_TRUE(q.PutBatchedFrom(item, none));
  EXPECT_EQ(item.data(), room);  // the producer's next item is written there
  item.assign(60, 'c');
  ASSERT_TRUE(q.PutBatchedFrom(item, none));
  ASSERT_EQ(q.TryPopBatch(got, 4), 2u);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(50, 'b'), std::string(60, 'c')}));
  got.clear();

  // Ten given back, four kept: four puts come back with room, the fifth not.
  for (int i = 0; i < 10; ++i) got.emplace_back(200, 'z');
  q.Recycle(got);
  int with_room = 0;
  for (int i = 0; i < 6; ++i) {
    std::string next = "short";
    ASSERT_TRUE(q.PutBatchedFrom(next, none));
    if (next.capacity() >= 200) ++with_room;
    ASSERT_EQ(q.TryPopBatch(got, 4), 1u);
    EXPECT_EQ(got.back(), "short");
  }
  EXPECT_EQ(with_room, 4);

  // Across threads: every item arrives once, in order, with its own text.
  std::jthread consumer([&] {
    std::vector<std::string> batch;
    int next = 0;
    while (next < 5000 && q.PopBatch(batch, 3, none)) {
      for (const std::string& s : batch) EXPECT_EQ(s, std::to_string(next++) + std::string(40, '.'));
      q.Recycle(batch);
    }
  });
  std::string s;
  for (int i = 0; i < 5000; ++i) {
    s = std::to_string(i) + std::string(40, '.');
    ASSERT_TRUE(q.PutBatchedFrom(s, none));
  }
  q.Publish();
}

// Several producers and consumers through a small queue, each side mostly
// asleep on the other: a wake-up lost between two of them would leave the
// run stuck, a doubled item or a lost one shows in the sum.
// With producers woken for every free slot, and only once the queue is
// empty (a room wake of the whole capacity).
class QueueRoomWake : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(Queue, QueueRoomWake, ::testing::Values(1, 3));

TEST_P(QueueRoomWake, ManyProducersAndConsumersLoseNoWakeUp) {
  sync::BoundedQueue<int> q(3, GetParam());
  constexpr int kPerProducer = 20000, kProducers = 3, kConsumers = 3;
  std::atomic<long long> sum{0};
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        std::vector<int> batch;
        for (;;) {
          batch.clear();
          if (c == 0) {
            if (!q.PopBatch(batch, 2, std::stop_token{})) return;
          } else if (auto v = q.Pop(std::stop_token{})) {
            batch.push_back(*v);
          } else {
            return;
          }
          for (int v : batch) sum += v;
          taken += static_cast<int>(batch.size());
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          if (p == 0) {
            ASSERT_TRUE(PutBatched(q, i, std::stop_token{}));
            if (i % 7 == 0) q.Publish();
          } else {
            ASSERT_TRUE(q.Put(i));
          }
        }
        q.Publish();
      });
    }
    producers.clear();  // joined: every item is queued or taken
    // Bounded: with a wake-up lost the consumers sleep on, and closing the
    // queue lets the counts below tell.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.load() < kPerProducer * kProducers && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q.Close();
  }
  EXPECT_EQ(taken.load(), kPerProducer * kProducers);
  EXPECT_EQ(sum.load(), 1LL * kProducers * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace twk
