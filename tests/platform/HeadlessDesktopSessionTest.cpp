// Proves the headless desktop session: a real window is mapped by the window
// manager, takes focus, and a key sent by xdotool reaches it.
#include <QKeyEvent>
#include <QProcess>
#include <QWidget>
#include <gtest/gtest.h>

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
