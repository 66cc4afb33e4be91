// End to end with the real `tovrin` binary: a take whose one-shot recognition is still
// pending when the app is killed (SIGKILL) or asked to quit (SIGTERM) is on disk, and the
// next start offers it in the tray menu; the retry delivers it and removes the recording.
#include <QFileInfo>
#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>

#include "desktop/XTestKeysFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "shell/TovrinRunFixture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::test::carriesAudio;
using tovrin::test::chatAnswer;
using tovrin::test::LoopbackServices;
using tovrin::test::RecordedRequest;
using tovrin::test::ScriptedReply;
using tovrin::test::TovrinRun;
using tovrin::test::TrayHost;
using tovrin::test::waitUntil;

namespace {

const QString kCleaned = QString::fromUtf8("今天我们来测试一下语音听写的效果。");

}  // namespace

TEST(TakeInFlightSession, AKillOrQuitDuringRecognitionLeavesTheTakeForTheNextStart) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    TrayHost tray;
    LoopbackServices services;
    // Recognition never answers until the test says so; cleanup answers at once.
    bool recognitionAnswers = false;
    services.http.handle([&](const RecordedRequest& r) {
      if (carriesAudio(r)) return recognitionAnswers ? chatAnswer(QString::fromUtf8("嗯，今天我们来测试一下语音听写的效果"))
                                                     : ScriptedReply::hang();
      return chatAnswer(kCleaned);
    });
    TovrinRun app(services);
    app.prepare(/*streaming=*/false);
    ASSERT_TRUE(app.launch());

    tovrin::test::XTestKeys keys;
    EXPECT_TRUE(tovrin::test::holdKeyAndSpeak(keys)) << "no recording, or the speech did not play";

    ASSERT_TRUE(waitUntil([&] { return services.oneShotRequests().size() == 1; }, 30s));
    // The copy is written beside the request, not before it: wait for it, not for a time.
    ASSERT_TRUE(waitUntil([&] { return app.rescueFiles().size() == 1; }, 30s)) << "the take is on disk during recognition";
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
    ASSERT_TRUE(tovrin::test::chooseFromTrayMenu(app.pid(), 1));
    EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 30s)) << "delivered, then removed";
    EXPECT_EQ(services.oneShotRequests().size(), 2);
    EXPECT_TRUE(waitUntil([&] { return !app.historyLines().isEmpty() && app.historyLines().last().contains(kCleaned); },
                          10s));
    EXPECT_TRUE(app.waitForLog(QStringLiteral("重试成功"), 10s, from)) << app.log().mid(from).toStdString();
  }
}
