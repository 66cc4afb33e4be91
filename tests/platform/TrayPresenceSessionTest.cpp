// The tray's presence as the desktop announces it, against a real XEmbed tray (trayer,
// started, ended and killed) and a StatusNotifier watcher on the session bus that
// comes, registers a host and goes.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

#include <signal.h>

#include "platform/X11TrayPresence.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::platform::X11TrayPresence;
using tovrin::test::spin;
using tovrin::test::waitUntil;
using State = tovrin::platform::TrayPresence::State;

namespace {

// The watcher a desktop's panel (or kded) puts on the bus, with what a tray host asks of
// it: whether a host is registered, and the signal when one registers. It lives on a
// thread and a bus connection of its own, as another program would, so the presence's
// first, waited-for question gets its answer.
class StatusNotifierWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
 public:
  bool hostRegistered() const { return host_; }
  Q_INVOKABLE void setHost(bool host) {
    host_ = host;
    if (host)
      emit StatusNotifierHostRegistered();
    else
      emit StatusNotifierHostUnregistered();
  }
 signals:
  void StatusNotifierHostRegistered();
  void StatusNotifierHostUnregistered();

 private:
  bool host_ = false;
};

class WatcherOnTheBus {
 public:
  explicit WatcherOnTheBus(bool host) : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "watcher")) {
    watcher_->setHost(host);
    // Registered before it moves: the bus relays its signals through a child object.
    bus_.registerObject("/StatusNotifierWatcher", watcher_.get(),
                        QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals);
    watcher_->moveToThread(&thread_);
    thread_.start();
    registered_ = bus_.registerService(X11TrayPresence::kWatcherService);
  }
  ~WatcherOnTheBus() {
    bus_.unregisterService(X11TrayPresence::kWatcherService);
    bus_.unregisterObject("/StatusNotifierWatcher");
    thread_.quit();
    thread_.wait();
    watcher_.reset();  // while its connection is still there
    QDBusConnection::disconnectFromBus("watcher");
  }
  bool registered() const { return registered_; }
  void setHost(bool host) { QMetaObject::invokeMethod(watcher_.get(), "setHost", Qt::BlockingQueuedConnection, Q_ARG(bool, host)); }

 private:
  QDBusConnection bus_;
  std::unique_ptr<StatusNotifierWatcher> watcher_ = std::make_unique<StatusNotifierWatcher>();
  QThread thread_;
  bool registered_ = false;
};

bool watcherOnBus() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(X11TrayPresence::kWatcherService);
}

struct Trayer {
  QProcess process;
  Trayer() {
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
  }
  ~Trayer() {
    process.kill();
    process.waitForFinished(3000);
  }
};

// A presence whose every report is kept.
struct Followed {
  X11TrayPresence presence;
  QList<State> reports;
  Followed() {
    presence.setHandler([this](State s) { reports << s; });
  }
};

}  // namespace

TEST(X11TrayPresence, FollowsAnXEmbedTrayThatComesEndsAndIsKilled) {
  Followed f;
  ASSERT_FALSE(f.presence.current().xembed) << "the session starts without a tray";
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    Trayer trayer;
    ASSERT_TRUE(waitUntil([&] { return f.presence.current().xembed; }, 15s)) << "trayer took the tray";
    EXPECT_TRUE(f.reports.last().xembed);
    ::kill(pid_t(trayer.process.processId()), signal);
    EXPECT_TRUE(waitUntil([&] { return !f.presence.current().xembed; }, 10s)) << "its end is announced";
    EXPECT_FALSE(f.reports.last().xembed);
  }
  EXPECT_EQ(f.reports.size(), 4) << "one report per change";
  // A presence made while a tray is there sees it at once.
  Trayer trayer;
  ASSERT_TRUE(waitUntil([&] { return f.presence.current().xembed; }, 15s));
  EXPECT_TRUE(X11TrayPresence().current().xembed);
}

TEST(X11TrayPresence, FollowsAStatusNotifierWatcherAndItsHost) {
  ASSERT_FALSE(watcherOnBus());
  Followed f;
  EXPECT_FALSE(f.presence.current().statusNotifier);
  {
    WatcherOnTheBus watcher(/*host=*/false);
    ASSERT_TRUE(watcher.registered());
    spin(500ms);
    EXPECT_FALSE(f.presence.current().statusNotifier) << "a watcher without a host shows no icon";
    watcher.setHost(true);
    EXPECT_TRUE(waitUntil([&] { return f.presence.current().statusNotifier; }, 10s)) << "a host registered";
    watcher.setHost(false);
    EXPECT_TRUE(waitUntil([&] { return !f.presence.current().statusNotifier; }, 10s)) << "the host went";
    watcher.setHost(true);
    EXPECT_TRUE(waitUntil([&] { return f.presence.current().statusNotifier; }, 10s));
  }
  EXPECT_TRUE(waitUntil([&] { return !f.presence.current().statusNotifier; }, 10s)) << "the watcher left the bus";
  {
    // A panel restarting: its watcher returns with its host already there.
    WatcherOnTheBus watcher(/*host=*/true);
    ASSERT_TRUE(watcher.registered());
    EXPECT_TRUE(waitUntil([&] { return f.presence.current().statusNotifier; }, 10s));
    EXPECT_TRUE(X11TrayPresence().current().statusNotifier) << "a presence made now asks at once";
  }
  EXPECT_TRUE(waitUntil([&] { return !f.presence.current().statusNotifier; }, 10s));
  for (const State& s : f.reports) EXPECT_FALSE(s.xembed);
}

#include "TrayPresenceSessionTest.moc"
