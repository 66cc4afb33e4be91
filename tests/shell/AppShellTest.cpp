// Launch and reopen: the install-location check, onboarding or an immediate start, and
// what a second launch shows.
#include <gtest/gtest.h>

#include "app/AppTestRig.h"
#include "shell/AppShell.h"
#include "support/TestSupport.h"

using tovrin::app::Phase;
using tovrin::shell::AppShell;
using tovrin::shell::isInstalledLocation;

namespace {

struct ShellRig {
  tovrin::test::AppTestRig rig;
  bool onboardingNeeded = false;
  QStringList calls;
  std::function<void()> onboardingFinish;
  bool alertAnswer = true;
  std::unique_ptr<AppShell> shell;

  explicit ShellRig(QString programPath = QStringLiteral("/usr/bin/tovrin")) {
    rig.build();
    AppShell::Hooks h;
    h.programPath = std::move(programPath);
    h.needsOnboarding = [this]() -> QCoro::Task<bool> {
      calls << "needsOnboarding";
      co_return onboardingNeeded;
    };
    h.showOnboarding = [this](std::function<void()> finish) {
      calls << "onboarding";
      onboardingFinish = std::move(finish);
    };
    h.showSettings = [this] { calls << "settings"; };
    h.notInstalledAlert = [this]() -> QCoro::Task<bool> {
      calls << "alert";
      co_return alertAnswer;
    };
    h.openUrl = [this](const QUrl& url) { calls << "open " + url.toString(); };
    h.quit = [this] { calls << "quit"; };
    shell = std::make_unique<AppShell>(*rig.app, h);
  }
  void launch() {
    shell->launch();
    rig.settle();
  }
  QStringList hud() const { return rig.hudLooks; }
};

}  // namespace

TEST(AppShell, InstallLocations) {
  EXPECT_FALSE(isInstalledLocation("/Volumes/Tovrin/Tovrin.app"));
  EXPECT_TRUE(isInstalledLocation("/Users/a/Volumes/Tovrin.app"));
  EXPECT_FALSE(isInstalledLocation("/private/var/folders/x/AppTranslocation/ABC/d/Tovrin.app"));
  EXPECT_TRUE(isInstalledLocation("/usr/bin/tovrin"));
  EXPECT_TRUE(isInstalledLocation("/home/a/Applications/Tovrin.AppImage"));
}

TEST(AppShell, NotInstalledShowsTheAlertThenQuitsWithoutStarting) {
  for (bool openFolder : {true, false}) {
    SCOPED_TRACE(openFolder);
    ShellRig s("/Volumes/Tovrin/Tovrin.app/Contents/MacOS/Tovrin");
    s.alertAnswer = openFolder;
    s.launch();
    QStringList want{"alert"};
    if (openFolder) want << "open file:///Applications";
    want << "quit";
    EXPECT_EQ(s.calls, want);
    EXPECT_EQ(s.rig.app->phase(), Phase::needsPermission()) << "never bootstrapped";
    EXPECT_EQ(s.rig.keySource->openCount(), 0);
  }
}

TEST(AppShell, WithOnboardingNeededOnlyTheOnboardingShowsUntilItIsFinished) {
  ShellRig s;
  s.onboardingNeeded = true;
  s.launch();
  EXPECT_EQ(s.calls, QStringList({"needsOnboarding", "onboarding"}));
  EXPECT_EQ(s.rig.app->phase(), Phase::needsPermission());
  EXPECT_EQ(s.rig.keySource->openCount(), 0) << "the key listener waits for onboarding";
  EXPECT_TRUE(s.hud().isEmpty());

  ASSERT_TRUE(s.onboardingFinish);
  s.onboardingFinish();
  s.rig.settle();
  EXPECT_EQ(s.rig.app->phase(), Phase::idle());
  EXPECT_EQ(s.rig.keySource->openCount(), 1);
  ASSERT_FALSE(s.hud().isEmpty());
  EXPECT_TRUE(s.hud().first().startsWith("flash:Tovrin 已就绪")) << s.hud().first().toStdString();
}

TEST(AppShell, WithoutOnboardingItStartsAtOnce) {
  ShellRig s;
  s.launch();
  EXPECT_EQ(s.calls, QStringList({"needsOnboarding"}));
  EXPECT_EQ(s.rig.app->phase(), Phase::idle());
  ASSERT_FALSE(s.hud().isEmpty());
  EXPECT_TRUE(s.hud().first().startsWith("flash:Tovrin 已就绪"));
}

TEST(AppShell, ReopenShowsOnboardingWhileNeededElseSettings) {
  ShellRig s;
  s.onboardingNeeded = true;
  s.shell->reopen();
  s.rig.settle();
  EXPECT_EQ(s.calls, QStringList({"needsOnboarding", "onboarding"}));
  s.calls.clear();
  s.onboardingNeeded = false;
  s.shell->reopen();
  s.rig.settle();
  EXPECT_EQ(s.calls, QStringList({"needsOnboarding", "settings"}));
}

// A key store slow to answer at login: when only the key's read could still call for the
// guide, the key is listened to before the read answers; an answer "no such key" then
// opens the guide, any other answer the ready toast.
TEST(AppShell, TheKeyIsListenedToWhileTheKeyIsStillBeingRead) {
  for (const bool keyMissing : {false, true}) {
    SCOPED_TRACE(keyMissing);
    ShellRig s;
    tovrin::async::Trigger answered;
    AppShell::Hooks h;
    h.doneBarTheKey = [] { return true; };
    h.needsOnboarding = [&]() -> QCoro::Task<bool> {
      s.calls << "needsOnboarding";
      co_await answered;
      co_return keyMissing;
    };
    h.showOnboarding = [&](std::function<void()> finish) {
      s.calls << "onboarding";
      s.onboardingFinish = std::move(finish);
    };
    s.shell = std::make_unique<AppShell>(*s.rig.app, h);
    s.launch();
    EXPECT_EQ(s.rig.app->phase(), Phase::idle());
    EXPECT_EQ(s.rig.keySource->openCount(), 1) << "the key listener waited for the key's read";
    EXPECT_TRUE(s.hud().isEmpty()) << "the toast tells what the read found: it waits for it";

    answered.fire();
    s.rig.settle();
    if (keyMissing) {
      EXPECT_EQ(s.calls, QStringList({"needsOnboarding", "onboarding"}));
    } else {
      EXPECT_EQ(s.calls, QStringList({"needsOnboarding"}));
      ASSERT_FALSE(s.hud().isEmpty());
      EXPECT_TRUE(s.hud().first().startsWith("flash:Tovrin 已就绪")) << s.hud().first().toStdString();
    }
  }
}
