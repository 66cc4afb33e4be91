// The reachability flag over a settable source, and over the system's own backend.
#include "clients/NetworkMonitor.h"

#include "platform/FakeReachability.h"
#include "platform/QtReachability.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using tovrin::clients::NetworkMonitor;
using tovrin::platform::FakeReachability;
using State = tovrin::platform::Reachability::State;
using namespace std::chrono_literals;

struct Monitor {
  FakeReachability* source;
  NetworkMonitor monitor;
  explicit Monitor(State initial, bool available = true)
      : Monitor(std::make_unique<FakeReachability>(initial, available)) {}

 private:
  explicit Monitor(std::unique_ptr<FakeReachability> s) : source(s.get()), monitor(std::move(s)) {}
};

TEST(NetworkMonitor, TheFirstAnswerIsOnlineThenTheSystemsStateArrives) {
  for (State initial : {State::Disconnected, State::Online}) {
    Monitor m(initial);
    EXPECT_TRUE(m.monitor.isOnline()) << "the first question never waits for the system";
    tovrin::test::spin(20ms);
    EXPECT_EQ(m.monitor.isOnline(), initial != State::Disconnected);
  }
}

TEST(NetworkMonitor, OnlyDisconnectedCountsAsOffline) {
  struct Step {
    State reported;
    bool online;
  };
  Monitor m(State::Online);
  tovrin::test::spin(10ms);
  for (const Step& s : {Step{State::Disconnected, false}, Step{State::Unknown, true}, Step{State::Disconnected, false},
                        Step{State::Local, true}, Step{State::Disconnected, false}, Step{State::Site, true},
                        Step{State::Disconnected, false}, Step{State::Online, true}, Step{State::Online, true}}) {
    m.source->set(s.reported);
    EXPECT_EQ(m.monitor.isOnline(), s.online) << "after state " << int(s.reported);
  }
  // Offline stays offline until something reports otherwise.
  m.source->set(State::Disconnected);
  tovrin::test::spin(10ms);
  EXPECT_FALSE(m.monitor.isOnline());
}

TEST(NetworkMonitor, AReportBeforeTheFirstReadingWinsOverTheStaleReading) {
  Monitor m(State::Online);
  m.source->setQuietly(State::Online);
  m.source->set(State::Disconnected);  // arrives before the queued first reading
  m.source->setQuietly(State::Online);  // what a stale reading would now see
  tovrin::test::spin(20ms);
  EXPECT_FALSE(m.monitor.isOnline());
}

TEST(NetworkMonitor, WithoutABackendTheFlagStaysOnline) {
  Monitor m(State::Disconnected, /*available=*/false);
  tovrin::test::spin(20ms);
  EXPECT_TRUE(m.monitor.isOnline());
  EXPECT_FALSE(m.source->hasHandler());
  EXPECT_EQ(m.source->reads(), 0);
}

TEST(NetworkMonitor, ReadsFromOtherThreadsSeeUpdates) {
  Monitor m(State::Online);
  tovrin::test::spin(10ms);
  m.source->set(State::Disconnected);
  bool seen = true;
  std::thread([&] { seen = m.monitor.isOnline(); }).join();
  EXPECT_FALSE(seen);
}

TEST(NetworkMonitor, DestroyedMonitorsStopListening) {
  auto source = std::make_unique<FakeReachability>(State::Online);
  FakeReachability* raw = source.get();
  {
    NetworkMonitor m(std::move(source));
    EXPECT_TRUE(raw->hasHandler());
  }
  // `raw` died with the monitor that owned it; nothing to call. A monitor destroyed
  // before its queued first reading must not run it either.
  {
    NetworkMonitor m(std::make_unique<FakeReachability>(State::Disconnected));
  }
  tovrin::test::spin(20ms);
  SUCCEED();
}

TEST(NetworkMonitor, TheSystemBackendLoadsOrFailsOpen) {
  // Here (a container, maybe with GLib's monitor, maybe with nothing) the shared
  // monitor must answer online at first and never crash; without a backend it stays so.
  NetworkMonitor& shared = NetworkMonitor::shared();
  EXPECT_EQ(&shared, &NetworkMonitor::shared());
  EXPECT_TRUE(shared.isOnline());
  tovrin::platform::QtReachability system;
  tovrin::test::spin(20ms);
  if (!system.available()) {
    EXPECT_EQ(system.current(), State::Unknown);
    EXPECT_TRUE(shared.isOnline());
  } else {
    EXPECT_EQ(shared.isOnline(), system.current() != State::Disconnected);
  }
}

}  // namespace
