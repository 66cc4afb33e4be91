// The cleanup pipeline over the real language-model client and a loopback service: the
// account failure a service reports without a code still pauses cleanup.
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "app/PipelineTestTexts.h"
#include "clients/LoopbackHttpServer.h"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using test::AppTestRig;
using test::FakeASROutcome;
using test::kSpoken;
using test::windowOf;

TEST(CleanupOverTheRealClient, AnArrearsReplyWithoutACodePausesCleanupAfterTwoDictations) {
  test::LoopbackHttpServer server;
  server.reply(test::ScriptedReply::json(402, R"({"error":{"message":"payment required"}})"));

  AppTestRig rig;
  {
    QFile f(rig.root() + "/providers.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QString providers = QStringLiteral(
        R"({"llm":[{"id":"6F1C2D8E-1111-4222-8333-444455556666","displayName":"Loopback",)"
        R"("baseURL":"%1","keychainAccount":"dashscope","model":"m","extraHeaders":{},"providerKind":"custom"}],)"
        R"("asr":[]})").arg(server.url("/v1").toString());
    f.write(providers.toUtf8());
  }
  auto services = rig.services();
  services.llm = nullptr;  // the real client
  rig.app = std::make_unique<AppState>(std::move(services));
  AppState& app = *rig.app;
  app.bootstrap();
  rig.settle();
  rig.editSettings([](SettingsSnapshot& s) { s.streamingEnabled = false; });
  rig.windows->front = windowOf("Mousepad", 1);

  // Real sockets answer in real time; the pipeline's own waits run on the manual clock.
  auto runUntilDone = [&] {
    for (int i = 0; i < 5000; ++i) {
      rig.settle(3);
      if (app.machine().is<DictationState::Idle>() || app.machine().is<DictationState::Failed>()) return true;
      rig.clock.advance(1ms);
      QThread::msleep(1);
    }
    return false;
  };
  for (int i = 0; i < 2; ++i) {
    rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(kSpoken));
    rig.dictate(AppTestRig::tone(8000, 3000));
    ASSERT_TRUE(runUntilDone());
    EXPECT_EQ(app.session().provenance, CleanupProvenance::rawFallback(FallbackReason::httpError("arrearage")));
  }
  EXPECT_EQ(server.requests().size(), 2);
  EXPECT_EQ(app.providerHealth(), ProviderHealth::accountIssue("arrearage"));

  // The next dictation does not ask the service at all.
  rig.recognition.oneShotReplies.push_back(FakeASROutcome::text(kSpoken));
  rig.dictate(AppTestRig::tone(8000, 3000));
  ASSERT_TRUE(runUntilDone());
  EXPECT_EQ(server.requests().size(), 2);
  EXPECT_EQ(app.session().provenance, CleanupProvenance::rawFallback(FallbackReason::circuitOpen()));
}

}  // namespace
}  // namespace tovrin::app
