// End to end with the real `tovrin` binary: asked to quit (SIGTERM, as at logout) at any
// moment of a take, the app ends in order, with exit code 0, every time. The microphone's
// connection to the sound server is open through all of it and is closed at the quit.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/XTestKeysFixture.h"
#include "shell/TovrinRunFixture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::test::LoopbackServices;
using tovrin::test::RecordedRequest;
using tovrin::test::ScriptedReply;
using tovrin::test::TovrinRun;
using tovrin::test::waitUntil;

namespace {

// A chat-completions answer holding `text`.
ScriptedReply answer(const char* text) {
  return ScriptedReply::json(200, QByteArray(R"({"choices":[{"index":0,"message":{"role":"assistant","content":")") +
                                      text + R"("},"finish_reason":"stop"}]})");
}

enum class Phase { recording, recognizing, cleaning, cancelledWhileCleaning, delivered };

struct QuitCase {
  const char* name;
  Phase phase;
};

class QuitDuringTake : public ::testing::TestWithParam<QuitCase> {};

// Each case several times: the fault this guards against showed once in three quits.
constexpr int kRounds = 4;

TEST_P(QuitDuringTake, EndsWithExitCodeZero) {
  const QuitCase c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoopbackServices services;
    // Recognition and cleanup are held back unless the case lets them through.
    const bool cleanupAnswers = c.phase == Phase::delivered;
    services.http.handle([&](const RecordedRequest& r) {
      if (r.body.contains("\"input_audio\""))
        // A filler in it: the text goes to cleanup.
        return c.phase == Phase::recognizing ? ScriptedReply::hang() : answer("嗯，今天我们来测试一下语音听写的效果");
      return cleanupAnswers ? answer("今天我们来测试一下语音听写的效果。") : ScriptedReply::hang();
    });
    TovrinRun app(services);
    app.prepare(/*streaming=*/false);
    ASSERT_TRUE(app.launch());
    const qsizetype from = app.logSize();

    tovrin::test::XTestKeys keys;
    const unsigned ralt = keys.keycodeAt("RALT");
    keys.press(ralt);
    ASSERT_TRUE(app.waitForLog(QStringLiteral("会话开始"), 20s, from)) << app.log().mid(from).toStdString();
    if (c.phase == Phase::recording) {
      EXPECT_EQ(app.terminate(), 0) << app.log().mid(from).toStdString();
      keys.release(ralt);
      continue;
    }
    EXPECT_TRUE(tovrin::test::speakIntoMicrophone("quitting in the middle of a take"));
    keys.release(ralt);
    switch (c.phase) {
      case Phase::recognizing:
        ASSERT_TRUE(waitUntil([&] { return services.oneShotRequests().size() == 1; }, 30s));
        break;
      case Phase::cleaning:
        ASSERT_TRUE(waitUntil([&] { return services.cleanupRequests().size() == 1; }, 30s));
        break;
      case Phase::cancelledWhileCleaning:
        ASSERT_TRUE(waitUntil([&] { return services.cleanupRequests().size() == 1; }, 30s));
        keys.tap(keys.keycodeAt("ESC"));
        break;
      case Phase::delivered:
        ASSERT_TRUE(app.waitForLog(QStringLiteral("注入结果"), 30s, from)) << app.log().mid(from).toStdString();
        break;
      case Phase::recording:
        break;
    }
    const int code = app.terminate();
    EXPECT_EQ(code, 0) << app.log().mid(from).toStdString();
    EXPECT_TRUE(app.log().contains(QStringLiteral("退出 Tovrin")));
    if (code != 0) break;
  }
}

INSTANTIATE_TEST_SUITE_P(AtEachPhase, QuitDuringTake,
                         ::testing::Values(QuitCase{"recording", Phase::recording},
                                           QuitCase{"recognizing", Phase::recognizing},
                                           QuitCase{"cleaning", Phase::cleaning},
                                           QuitCase{"cancelledWhileCleaning", Phase::cancelledWhileCleaning},
                                           QuitCase{"delivered", Phase::delivered}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
