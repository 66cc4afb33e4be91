// End to end with the real `tovrin` binary: a take whose one-shot recognition is still
// pending when the app is killed (SIGKILL) or asked to quit (SIGTERM) is on disk, and the
// next start offers it in the tray menu; the retry delivers it and removes the recording.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>

#include "desktop/XTestKeysFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "shell/TovrinRunFixture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::test::LoopbackServices;
using tovrin::test::RecordedRequest;
using tovrin::test::runTool;
using tovrin::test::ScriptedReply;
using tovrin::test::spin;
using tovrin::test::TovrinRun;
using tovrin::test::TrayHost;
using tovrin::test::waitUntil;

namespace {

const QString kCleaned = QString::fromUtf8("今天我们来测试一下语音听写的效果。");

ScriptedReply chatReply(const QString& content) {
  const QJsonObject body{
      {"choices", QJsonArray{QJsonObject{{"index", 0},
                                         {"message", QJsonObject{{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}}}};
  return ScriptedReply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

bool carriesAudio(const RecordedRequest& r) { return r.body.contains("data:audio/wav;base64,"); }

// The window of `pid` that sits in the tray: the small mapped one.
std::optional<QRect> trayIconOf(qint64 pid) {
  const auto found = runTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
  for (const QByteArray& id : found.out.split('\n')) {
    if (id.trimmed().isEmpty()) continue;
    const auto info = runTool("xwininfo", {"-id", QString::fromLatin1(id.trimmed())});
    QMap<QString, int> v;
    for (const QByteArray& line : info.out.split('\n')) {
      const qsizetype colon = line.indexOf(':');
      if (colon > 0) v[QString::fromLatin1(line.left(colon).trimmed())] = line.mid(colon + 1).trimmed().toInt();
    }
    const QRect r(v.value("Absolute upper-left X"), v.value("Absolute upper-left Y"), v.value("Width"),
                  v.value("Height"));
    if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) return r;
  }
  return std::nullopt;
}

// Opens the tray menu with a left click and picks the item `fromBottom` places above the
// end of its enabled items (0: "退出 Tovrin"), as a keyboard user would.
bool chooseFromTrayMenu(qint64 pid, int fromBottom) {
  std::optional<QRect> icon;
  if (!waitUntil([&] { return (icon = trayIconOf(pid)).has_value(); }, 10s)) return false;
  const QPoint c = icon->center();
  if (runTool("xdotool", {"mousemove", QString::number(c.x()), QString::number(c.y()), "click", "1"}).exitCode != 0)
    return false;
  spin(700ms);  // the menu pops up and takes the keyboard
  QStringList keys{"key"};
  for (int i = 0; i <= fromBottom; ++i) keys << "Up";
  keys << "Return";
  return runTool("xdotool", keys).exitCode == 0;
}

}  // namespace

TEST(TakeInFlightSession, AKillOrQuitDuringRecognitionLeavesTheTakeForTheNextStart) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    TrayHost tray;
    LoopbackServices services;
    // Recognition never answers until the test says so; cleanup answers at once.
    bool recognitionAnswers = false;
    services.http.handle([&](const RecordedRequest& r) {
      if (carriesAudio(r)) return recognitionAnswers ? chatReply(QString::fromUtf8("嗯，今天我们来测试一下语音听写的效果"))
                                                     : ScriptedReply::hang();
      return chatReply(kCleaned);
    });
    TovrinRun app(services);
    app.prepare(/*streaming=*/false);
    ASSERT_TRUE(app.launch());

    tovrin::test::XTestKeys keys;
    const unsigned ralt = keys.keycodeAt("RALT");
    keys.press(ralt);
    // Speech only once the app records (generous: on a loaded machine that takes seconds).
    EXPECT_TRUE(waitUntil([] { return !runTool("pactl", {"list", "short", "source-outputs"}).out.trimmed().isEmpty(); },
                          30s))
        << "the app never started recording";
    EXPECT_TRUE(tovrin::test::speakIntoMicrophone("testing one two three, this is a dictation test"));
    spin(300ms);
    keys.release(ralt);

    ASSERT_TRUE(waitUntil([&] { return services.oneShotRequests().size() == 1; }, 30s));
    ASSERT_EQ(app.rescueFiles().size(), 1) << "on disk before the request went out";
    const QString file = app.rescueFiles().front();
    if (sig == SIGKILL) {
      ::kill(pid_t(app.pid()), SIGKILL);
      ASSERT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 10s));
    } else {
      EXPECT_EQ(app.terminate(), 0) << "an orderly quit";
      EXPECT_TRUE(app.log().contains(QStringLiteral("退出 Tovrin")));
    }
    ASSERT_EQ(app.rescueFiles(), QStringList{file}) << "the pending take stays";
    const QFileInfo kept(app.dataRoot() + "/rescue.noindex/" + file);
    EXPECT_GT(kept.size(), 44 + 32000) << "a second of audio at least";

    // The next start offers it like any kept take: the retry row of the tray menu.
    recognitionAnswers = true;
    const auto from = app.logSize();
    ASSERT_TRUE(app.launch());
    EXPECT_EQ(app.rescueFiles(), QStringList{file});
    // From the bottom: "退出 Tovrin", then "重试上一条听写（1 条待处理）".
    ASSERT_TRUE(chooseFromTrayMenu(app.pid(), 1));
    EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 30s)) << "delivered, then removed";
    EXPECT_EQ(services.oneShotRequests().size(), 2);
    EXPECT_TRUE(waitUntil([&] { return !app.historyLines().isEmpty() && app.historyLines().last().contains(kCleaned); },
                          10s));
    EXPECT_TRUE(app.waitForLog(QStringLiteral("重试成功"), 10s, from)) << app.log().mid(from).toStdString();
  }
}
