#include "async/Async.h"

#include <QThread>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::async::AsyncMutex;
using tovrin::async::CancellationSource;
using tovrin::async::Channel;
using tovrin::async::ManualClock;
using tovrin::test::waitUntil;

namespace {
QCoro::Task<int> valueAfter(ManualClock& clock, std::chrono::milliseconds d, int v) {
  co_await tovrin::async::sleepFor(d, {}, clock);
  co_return v;
}
QCoro::Task<int> failAfter(ManualClock& clock, std::chrono::milliseconds d) {
  co_await tovrin::async::sleepFor(d, {}, clock);
  throw std::runtime_error("boom");
}
}  // namespace

TEST(AsyncLaunch, StartsOnTheNextTurnInOrder) {
  std::vector<std::string> log;
  tovrin::async::launch([&]() -> QCoro::Task<void> {
    log.push_back("first");
    co_return;
  });
  tovrin::async::launch([&]() -> QCoro::Task<void> {
    log.push_back("second");
    co_return;
  });
  log.push_back("caller");
  ASSERT_TRUE(waitUntil([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"caller", "first", "second"}));
}

TEST(AsyncLaunch, DestroyedContextNeverStartsAndThrowsAreContained) {
  bool ran = false;
  auto* ctx = new QObject;
  tovrin::async::launch(ctx, [&]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  });
  delete ctx;
  bool threw = false;
  tovrin::async::launch([&]() -> QCoro::Task<void> {
    threw = true;
    throw std::runtime_error("escaped");
    co_return;
  });
  ASSERT_TRUE(waitUntil([&] { return threw; }));
  tovrin::test::spin(20ms);
  EXPECT_FALSE(ran);
}

TEST(AsyncSleep, ManualClockAndCancellation) {
  ManualClock clock;
  CancellationSource cancel;
  std::optional<bool> full, cut;
  // Named coroutine lambdas: an immediately-invoked one would leave its frame
  // pointing at a destroyed closure.
  auto sleepFull = [&]() -> QCoro::Task<void> { full = co_await tovrin::async::sleepFor(300ms, {}, clock); };
  auto sleepCut = [&]() -> QCoro::Task<void> {
    cut = co_await tovrin::async::sleepFor(1000ms, cancel.token(), clock);
  };
  auto a = sleepFull();
  auto b = sleepCut();
  clock.advance(299ms);
  EXPECT_FALSE(full.has_value());
  clock.advance(1ms);  // exactly at the deadline
  EXPECT_EQ(full, true);
  EXPECT_FALSE(cut.has_value());
  cancel.cancel();
  EXPECT_EQ(cut, false);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AsyncSleep, RealClockSleeps) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tovrin::test::runTask(tovrin::async::sleepFor(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
}

TEST(AsyncTimeout, ValueTimeoutAndError) {
  ManualClock clock;
  std::optional<std::optional<int>> fast, slow;
  bool rethrown = false;
  auto runFast = [&]() -> QCoro::Task<void> {
    fast = co_await tovrin::async::withTimeout(valueAfter(clock, 100ms, 7), 200ms, clock);
  };
  auto runSlow = [&]() -> QCoro::Task<void> {
    slow = co_await tovrin::async::withTimeout(valueAfter(clock, 500ms, 8), 200ms, clock);
  };
  auto runFailing = [&]() -> QCoro::Task<void> {
    try {
      co_await tovrin::async::withTimeout(failAfter(clock, 50ms), 200ms, clock);
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
  };
  auto a = runFast();
  auto b = runSlow();
  auto c = runFailing();
  clock.advance(200ms);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE(slow->has_value());
  EXPECT_TRUE(rethrown);
  clock.advance(400ms);  // the abandoned task ends without harm
}

TEST(AsyncMutex, SerialisesAcrossAwaitsInArrivalOrder) {
  ManualClock clock;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> QCoro::Task<void> {
    auto lock = co_await mutex.lock();
    log.push_back(name + "+");
    co_await tovrin::async::sleepFor(10ms, {}, clock);
    log.push_back(name + "-");
  };
  auto a = worker("a");
  auto b = worker("b");
  auto c = worker("c");
  EXPECT_FALSE(mutex.tryLock().has_value());
  for (int i = 0; i < 5 && log.size() < 6; ++i) {
    clock.advance(10ms);
    tovrin::test::spin(5ms);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncChannel, CrossThreadKeepsNewestAndCloses) {
  Channel<int> channel(16);
  QThread* producer = QThread::create([channel] {
    for (int i = 0; i < 40; ++i) channel.push(i);
  });
  producer->start();
  producer->wait();
  delete producer;
  EXPECT_EQ(channel.size(), 16u);
  std::vector<int> got;
  bool ended = false;
  auto consume = [&]() -> QCoro::Task<void> {
    while (auto v = co_await channel.next()) got.push_back(*v);
    ended = true;
  };
  auto consumer = consume();
  channel.push(99);
  channel.close();
  channel.push(100);  // ignored once closed
  ASSERT_TRUE(waitUntil([&] { return ended; }));
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got.front(), 24);
  EXPECT_EQ(got.back(), 99);
}

TEST(AsyncLifetime, WatchSeesTheOwnerDie) {
  auto owner = std::make_unique<tovrin::async::Lifetime>();
  auto watch = owner->watch();
  EXPECT_TRUE(watch.alive());
  owner.reset();
  EXPECT_FALSE(watch.alive());
}
