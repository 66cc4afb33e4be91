// Building the coordinator: inert construction, the published fields and their
// notification rules.
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include "app/AppTestRig.h"

namespace tovrin::app {
namespace {

using test::AppTestRig;

QStringList filesUnder(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
  out.sort();
  return out;
}

TEST(AppStateConstruction, IsInertAndStartsWaitingForPermission) {
  AppTestRig rig;
  AppState& app = rig.build();
  rig.settle();

  EXPECT_EQ(app.phase(), Phase::needsPermission());
  EXPECT_EQ(app.lastOutcome(), QStringLiteral("—"));
  EXPECT_TRUE(app.machine().is<DictationState::Idle>());
  EXPECT_EQ(app.generation(), 0u);
  EXPECT_FALSE(app.report().has_value());
  EXPECT_TRUE(app.providerHealth().isOk());
  EXPECT_EQ(app.rescueCount(), 0);
  EXPECT_EQ(app.usage(), UsageTally{});
  EXPECT_FALSE(app.learnPrompt().has_value());
  EXPECT_TRUE(app.micAuthorized());
  EXPECT_EQ(app.session().recordStart, rig.wallNow());

  // Nothing was started, asked, shown or read.
  EXPECT_EQ(rig.keySource->openCount(), 0);
  EXPECT_EQ(rig.keySource->runCount(), 0);
  EXPECT_EQ(rig.micRequests, 0);
  EXPECT_EQ(app.hud().panel(), nullptr);
  EXPECT_TRUE(rig.secrets->calls().empty());
  EXPECT_TRUE(rig.llm->calls().empty());
  EXPECT_EQ(rig.audio->startCount(), 0);
  EXPECT_TRUE(rig.recognition.realtime.empty());
  EXPECT_TRUE(rig.recognition.oneShot.empty());
  EXPECT_EQ(rig.clock.pendingTimers(), 0u);
}

TEST(AppStateConstruction, WritesOnlyTheProviderSeedAndItsFolders) {
  AppTestRig rig;
  rig.build();
  // The provider seed, the rescue folder and the (empty) history file the history store
  // keeps open for appending; no settings, dictionary or usage file.
  EXPECT_EQ(filesUnder(rig.root()), (QStringList{"history.noindex", "history.noindex/history.jsonl",
                                                 "providers.json", "rescue.noindex"}));
  EXPECT_EQ(rig.app->providerStore().payload().llm.size(), 1u);
}

TEST(AppStateConstruction, AnUndecodableDictionaryGivesAnEmptyOneAndKeepsItsBytes) {
  AppTestRig rig;
  const QByteArray corrupt = "{\"entries\": [oops";
  {
    QFile f(rig.root() + "/dictionary.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(corrupt);
  }
  AppState& app = rig.build();
  EXPECT_EQ(app.dictionaryStore().payload(), DictionaryPayload{});
  // The bytes are kept (aside, under a name of their own), never overwritten.
  const QString aside = app.dictionaryStore().unreadableFileKeptAside();
  ASSERT_FALSE(aside.isEmpty());
  QFile kept(aside);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), corrupt);
  EXPECT_FALSE(QFile::exists(rig.root() + "/dictionary.json"));
}

TEST(AppStateConstruction, AnUndecidedMicrophoneIsNotAuthorizedAndNotAsked) {
  AppTestRig rig;
  rig.micStatus = MicStatus::notDetermined;
  AppState& app = rig.build();
  rig.settle();
  EXPECT_FALSE(app.micAuthorized());
  EXPECT_EQ(rig.micRequests, 0);
}

TEST(AppStateConstruction, DoctorIsMadeOnceOnFirstRead) {
  AppTestRig rig;
  AppState& app = rig.build();
  desktop::Doctor& first = app.doctor();
  EXPECT_EQ(&first, &app.doctor());
  EXPECT_EQ(&first.hotkeys, &app.hotkeys());
  EXPECT_EQ(first.injector, &app.injector());
}

TEST(AppStateConstruction, RefusesABundleWithoutItsPlatformServices) {
  AppTestRig rig;
  AppServices s = rig.services();
  s.audioInput.reset();
  EXPECT_THROW(AppState{std::move(s)}, std::invalid_argument);
}

// (setter, expected notifications) over one fresh coordinator each.
struct NotifyCase {
  const char* name;
  std::function<void(AppState&)> before;  // brings the field to its old value (not counted)
  std::function<void(AppState&)> change;
  void (AppState::*signal)();
  int expected;
};

class AppStateNotification : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(AppStateNotification, FollowsTheFieldsRule) {
  const NotifyCase& c = GetParam();
  AppTestRig rig;
  AppState& app = rig.build();
  if (c.before) c.before(app);
  int count = 0;
  QObject::connect(&app, c.signal, &app, [&count] { ++count; });
  c.change(app);
  EXPECT_EQ(count, c.expected);
}

const UsageTally kTally{1.5, 10, 3, 1};

INSTANTIATE_TEST_SUITE_P(
    Rules, AppStateNotification,
    ::testing::Values(
        NotifyCase{"EqualPhase", nullptr, [](AppState& a) { a.setPhase(Phase::needsPermission()); },
                   &AppState::phaseChanged, 0},
        NotifyCase{"NewPhase", nullptr, [](AppState& a) { a.setPhase(Phase::idle()); }, &AppState::phaseChanged, 1},
        NotifyCase{"FailedMessageChanges", [](AppState& a) { a.setPhase(Phase::failed("a")); },
                   [](AppState& a) { a.setPhase(Phase::failed("b")); }, &AppState::phaseChanged, 1},
        NotifyCase{"FailedMessageSame", [](AppState& a) { a.setPhase(Phase::failed("a")); },
                   [](AppState& a) { a.setPhase(Phase::failed("a")); }, &AppState::phaseChanged, 0},
        NotifyCase{"EqualOutcome", nullptr, [](AppState& a) { a.setLastOutcome(QStringLiteral("—")); },
                   &AppState::lastOutcomeChanged, 0},
        NotifyCase{"NewOutcome", nullptr, [](AppState& a) { a.setLastOutcome("x"); }, &AppState::lastOutcomeChanged, 1},
        NotifyCase{"EqualRescueCount", nullptr, [](AppState& a) { a.setRescueCount(0); }, &AppState::rescueCountChanged,
                   0},
        NotifyCase{"NewRescueCount", nullptr, [](AppState& a) { a.setRescueCount(2); }, &AppState::rescueCountChanged,
                   1},
        NotifyCase{"EqualUsage", [](AppState& a) { a.setUsage(kTally); }, [](AppState& a) { a.setUsage(kTally); },
                   &AppState::usageChanged, 0},
        NotifyCase{"NewUsage", nullptr, [](AppState& a) { a.setUsage(kTally); }, &AppState::usageChanged, 1},
        NotifyCase{"EqualHealth", nullptr, [](AppState& a) { a.setProviderHealth(ProviderHealth::ok()); },
                   &AppState::providerHealthChanged, 0},
        NotifyCase{"NewHealth", nullptr, [](AppState& a) { a.setProviderHealth(ProviderHealth::accountIssue("x")); },
                   &AppState::providerHealthChanged, 1},
        NotifyCase{"EqualMic", nullptr, [](AppState& a) { a.setMicAuthorized(true); },
                   &AppState::micAuthorizedChanged, 0},
        NotifyCase{"EqualReportStillNotifies", nullptr, [](AppState& a) { a.setReport(std::nullopt); },
                   &AppState::reportChanged, 1},
        NotifyCase{"EqualLearnPromptStillNotifies", nullptr, [](AppState& a) { a.setLearnPrompt(std::nullopt); },
                   &AppState::learnPromptChanged, 1}),
    test::CaseName());

}  // namespace
}  // namespace tovrin::app
