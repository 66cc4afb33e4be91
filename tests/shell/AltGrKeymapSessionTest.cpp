// The real app on a keymap whose right Alt is AltGr: the push-to-talk key (right Alt by
// default) is warned of from bootstrap on, and the warning follows `setxkbmap`.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include "shell/TovrinRunFixture.h"

using namespace std::chrono_literals;
using tovrin::test::LoopbackServices;
using tovrin::test::TovrinRun;

namespace {

bool setxkbmap(const QStringList& args) { return QProcess::execute(QStringLiteral("setxkbmap"), args) == 0; }

}  // namespace

TEST(AltGrKeymapSession, TheAppWarnsOfAnAltGrKeyAtLaunchAndFollowsTheKeymapWithoutChangingTheKey) {
  struct UsKeymapAfterwards {
    ~UsKeymapAfterwards() { setxkbmap({"-layout", "us", "-option", ""}); }
  } restore;
  ASSERT_TRUE(setxkbmap({"-layout", "de"}));
  LoopbackServices services;
  TovrinRun app{services};
  app.prepare(/*streaming=*/true);
  ASSERT_TRUE(app.launch());
  EXPECT_TRUE(app.waitForLog(QStringLiteral("热键与键盘布局冲突：右 Alt 是当前键盘布局的 AltGr"), 10s)) << app.log().toStdString();

  const qsizetype from = app.logSize();
  ASSERT_TRUE(setxkbmap({"-layout", "us"}));
  EXPECT_TRUE(app.waitForLog(QStringLiteral("热键与键盘布局不再冲突"), 10s, from));
  const qsizetype again = app.logSize();
  ASSERT_TRUE(setxkbmap({"-layout", "fr"}));
  EXPECT_TRUE(app.waitForLog(QStringLiteral("热键与键盘布局冲突"), 10s, again));

  QFile settings(app.dataRoot() + QStringLiteral("/settings.json"));
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(settings.readAll()).object().value("hotkeyKeyCode").toInt(), 61)
      << "the key stays the user's choice";
  EXPECT_EQ(app.terminate(), 0);
}
