// Proves the headless desktop session: a real window is mapped by the window
// manager, takes focus, and a key sent by xdotool reaches it; services run; and what
// the session bus starts on demand lives in the session's private home, not the real one.
#include <QFile>
#include <QKeyEvent>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QWidget>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace {
class KeyCatcher : public QWidget {
 public:
  QList<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* e) override { keys.append(e->key()); }
};
}  // namespace

TEST(HeadlessDesktop, WindowIsMappedAndReceivesXdotoolKeys) {
  KeyCatcher w;
  w.setWindowTitle(QStringLiteral("tovrin-smoke"));
  w.resize(200, 100);
  w.show();
  w.raise();
  w.activateWindow();
  ASSERT_TRUE(tovrin::test::waitUntil([&] { return w.isActiveWindow(); }))
      << "the window manager never focused the window";

  const QString wid = QString::number(w.winId());
  ASSERT_EQ(QProcess::execute("xdotool", {"key", "--window", wid, "a"}), 0);
  EXPECT_TRUE(tovrin::test::waitUntil([&] { return w.keys.contains(Qt::Key_A); }));
}

TEST(HeadlessDesktop, ServicesAreUp) {
  // PulseAudio with the test microphone as default source, and the Secret Service.
  QProcess pactl;
  pactl.start("pactl", {"get-default-source"});
  ASSERT_TRUE(pactl.waitForFinished(5000));
  EXPECT_EQ(pactl.readAllStandardOutput().trimmed(), QByteArray("tovrin_mic"));
  QProcess secret;
  secret.start("sh", {"-c", "printf s3cret | secret-tool store --label=t tovrin smoke && secret-tool lookup tovrin smoke"});
  ASSERT_TRUE(secret.waitForFinished(10000));
  EXPECT_EQ(secret.readAllStandardOutput(), QByteArray("s3cret"));
}

namespace {
// Calls a method of the bus itself with dbus-send; returns the reply's text ("" on failure).
QString busCall(const QString& method, const QStringList& args) {
  QProcess p;
  p.start("dbus-send",
          QStringList{"--session", "--print-reply", "--reply-timeout=20000", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus." + method} +
              args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

QMap<QString, QString> environmentOf(const QString& pid) {
  QFile f("/proc/" + pid + "/environ");
  QMap<QString, QString> env;
  if (!f.open(QIODevice::ReadOnly)) return env;
  for (const QByteArray& entry : f.readAll().split('\0')) {
    const auto eq = entry.indexOf('=');
    if (eq > 0) env.insert(QString::fromLocal8Bit(entry.left(eq)), QString::fromLocal8Bit(entry.mid(eq + 1)));
  }
  return env;
}
}  // namespace

// A service started by the bus must get the session's private home and display, or it
// writes into the real home folder (dconf did: "~/.cache/dconf"). The bus reads its
// service folders from its own environment, the real home's, so a service file of our
// own in the private home is never seen; dconf's, installed with gnome-keyring, is. Its
// environment is read back from /proc. Nothing is written; the service ends with the bus.
TEST(HeadlessDesktop, ServicesTheBusStartsGetThePrivateHome) {
  const QString service = QStringLiteral("ca.desrt.dconf");
  ASSERT_TRUE(busCall("ListActivatableNames", {}).contains('"' + service + '"'))
      << "dconf-service (a dependency of gnome-keyring) is not installed";
  const QString started = busCall("StartServiceByName", {"string:" + service, "uint32:0"});
  // 1: started now; 2: already running (another test of this session woke it).
  ASSERT_TRUE(started.contains(QRegularExpression(R"(uint32 [12]\b)"))) << started.toStdString();
  const auto pidMatch = QRegularExpression(R"(uint32 (\d+))")
                            .match(busCall("GetConnectionUnixProcessID", {"string:" + service}));
  ASSERT_TRUE(pidMatch.hasMatch());
  const auto env = environmentOf(pidMatch.captured(1));
  ASSERT_FALSE(env.isEmpty());

  const char* realHome = getpwuid(getuid()) ? getpwuid(getuid())->pw_dir : "";
  EXPECT_NE(env.value("HOME").toStdString(), std::string(realHome));
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DISPLAY"}) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty(name)) << name;
    EXPECT_EQ(env.value(name).toStdString(), qEnvironmentVariable(name).toStdString()) << name;
  }
}
