#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include "app/AppTestRig.h"
#include "platform/FakeKeyboardLayout.h"
#include "support/TestSupport.h"
#include "windows/OnboardingWindow.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono_literals;
using test::child;

int writes(const FakeSecretStore& s) {
  int n = 0;
  for (const auto& c : s.calls()) n += c.op == FakeSecretStore::Call::Op::Write;
  return n;
}

TEST(HotkeyRecommendationTest, RightAltWhereItIsFreeElseRightSuperComparedCaseSensitively) {
  for (const char* region : {"CN", "US", "CA", "JP", "KR", "TW", "HK", ""}) {
    const auto r = HotkeyRecommendation::recommendedFor(QString::fromLatin1(region));
    EXPECT_EQ(r.keyCode, 61) << region;
    EXPECT_EQ(r.deviceMask, 0x40u) << region;
    EXPECT_EQ(r.name, QStringLiteral("右 Alt"));
    EXPECT_EQ(r.reason, QStringLiteral("位置顺手，不影响正常打字。"));
  }
  for (const char* region : {"DE", "GB", "FR", "cn", "us"}) {
    const auto r = HotkeyRecommendation::recommendedFor(QString::fromLatin1(region));
    EXPECT_EQ(r.keyCode, 54) << region;
    EXPECT_EQ(r.deviceMask, 0x10u) << region;
    EXPECT_EQ(r.name, QStringLiteral("右 Super"));
    EXPECT_TRUE(r.reason.contains(QStringLiteral("右 Alt"))) << r.reason.toStdString();
  }
}

TEST(HotkeyRecommendationTest, TheActiveKeymapDecidesWhereItCanBeRead) {
  struct Case {
    std::set<std::int64_t> altGrKeys;  // of the keymap
    bool readable;
    const char* region;
    qint64 expected;
  };
  const Case cases[] = {
      {{61}, true, "CN", 54},   // a German keyboard under a Chinese locale
      {{61}, true, "", 54},     // … or the C locale
      {{}, true, "DE", 61},     // a US keymap in Germany
      {{54}, true, "DE", 61},   // AltGr on right Super leaves right Alt free
      {{61}, false, "CN", 61},  // no keymap to read: the region decides
      {{61}, false, "DE", 54},
  };
  for (const Case& c : cases) {
    platform::FakeKeyboardLayout keyboard(c.altGrKeys);
    keyboard.setReadable(c.readable);
    const auto r = HotkeyRecommendation::recommended(&keyboard, QString::fromLatin1(c.region));
    EXPECT_EQ(r.keyCode, c.expected) << c.region << " readable=" << c.readable;
    EXPECT_EQ(r, HotkeyRecommendation::forKeymap(c.expected == 54));
  }
  EXPECT_TRUE(HotkeyRecommendation::forKeymap(true).reason.contains(QStringLiteral("AltGr")));
  EXPECT_EQ(HotkeyRecommendation::forKeymap(false).reason, QStringLiteral("位置顺手，不影响正常打字。"));
}

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QCoreApplication::setOrganizationName(QStringLiteral("TovrinTests"));
    QCoreApplication::setApplicationName(QStringLiteral("onboarding"));
    rig.build();
  }
  void TearDown() override {
    controller.reset();
    rig.settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  OnboardingEnvironment env(QString region = {}) {
    OnboardingEnvironment e;
    e.trust = rig.trust;
    e.microphone = mic;
    e.openUrl = [this](const QUrl& u) { opened.push_back(u); };
    e.clock = &rig.clock;
    e.region = std::move(region);
    return e;
  }
  OnboardingWindowController& make(QString region = {}) {
    controller = std::make_unique<OnboardingWindowController>(env(std::move(region)));
    return *controller;
  }
  bool needs() { return test::runTask(controller->needsOnboarding(*rig.app)); }
  static void setDone(bool on) { QSettings().setValue(OnboardingWindowController::kDoneKey, on); }
  QPushButton* forward() { return child<QPushButton>(controller->view(), "forwardButton"); }
  void next() {
    ASSERT_TRUE(forward()->isEnabled()) << "step " << controller->view()->step();
    forward()->click();
    rig.settle();
  }

  QTemporaryDir config;
  test::AppTestRig rig;
  std::shared_ptr<platform::FakeAudioInput> mic = std::make_shared<platform::FakeAudioInput>();
  std::vector<QUrl> opened;
  std::unique_ptr<OnboardingWindowController> controller;
};

TEST_F(OnboardingTest, NeededUnlessFlaggedTrustedAndKeyedForTheDefaultAccount) {
  make();
  EXPECT_TRUE(needs());  // no flag yet
  setDone(true);
  EXPECT_FALSE(needs());
  rig.trust->setTrusted(false);
  EXPECT_TRUE(needs());
  rig.trust->setTrusted(true);
  // A key store that is away or locked holds the key given before: no guide, and the
  // coordinator is told the store is unavailable.
  rig.secrets->setFailure(-1);
  EXPECT_FALSE(needs());
  EXPECT_FALSE(rig.app->keyStoreWarning().isEmpty());
  rig.secrets->setFailure(std::nullopt);
  EXPECT_FALSE(needs());
  EXPECT_TRUE(rig.app->keyStoreWarning().isEmpty());

  // The default language model's account decides; without one, "dashscope".
  auto llm = *rig.app->providerStore().defaultLLM();
  llm.keychainAccount = "openai";
  rig.app->providerStore().updateLLM(llm);
  EXPECT_EQ(OnboardingView::keychainAccount(*rig.app), QStringLiteral("openai"));
  EXPECT_TRUE(needs());
  rig.secrets->put(Keychain::kService, QStringLiteral("openai"), "sk-o");
  EXPECT_FALSE(needs());
  for (const auto& c : std::vector(rig.app->providerStore().payload().llm)) rig.app->providerStore().removeLLM(c.id);
  EXPECT_EQ(OnboardingView::keychainAccount(*rig.app), QStringLiteral("dashscope"));
  EXPECT_FALSE(needs());
  setDone(false);
  EXPECT_TRUE(needs());
}

TEST_F(OnboardingTest, TheKeyPageWaitsForAKeyAndSavesItTrimmedWithoutOverwritingAStoredOne) {
  rig.secrets = std::make_shared<FakeSecretStore>();  // no key yet
  rig.build();
  auto& c = make();
  c.show(*rig.app, [] {});
  OnboardingView* view = c.view();
  EXPECT_EQ(c.window()->windowTitle(), QStringLiteral("欢迎使用 Tovrin"));
  EXPECT_EQ(c.window()->size(), QSize(560, 520));
  EXPECT_EQ(child<QProgressBar>(view, "onboardingProgress")->value(), 1);
  EXPECT_TRUE(child<QPushButton>(view, "backButton")->isHidden());
  next();
  ASSERT_EQ(view->step(), 1);
  auto* key = child<QLineEdit>(view, "apiKeyField");
  EXPECT_EQ(c.window()->focusWidget(), key);  // a paste needs no click first
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(forward()->isEnabled());
  EXPECT_TRUE(child<QLabel>(view, "storedKeyHint")->isHidden());  // nothing stored to keep
  key->setText(QStringLiteral("   "));  // spaces are no key
  EXPECT_FALSE(forward()->isEnabled());
  child<QPushButton>(view, "consoleButton")->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], OnboardingView::consoleUrl());

  key->setText(QStringLiteral(" sk-abc\n"));
  next();
  EXPECT_EQ(view->step(), 2);
  EXPECT_EQ(rig.secrets->items().at({Keychain::kService, QStringLiteral("dashscope")}), QByteArray("sk-abc"));

  // Back on the page, the stored key lets the user on without typing, and is not written again.
  child<QPushButton>(view, "backButton")->click();
  rig.settle();
  key->clear();
  rig.settle();
  EXPECT_TRUE(forward()->isEnabled());
  const int before = writes(*rig.secrets);
  next();
  EXPECT_EQ(view->step(), 2);
  EXPECT_EQ(writes(*rig.secrets), before);
}

TEST_F(OnboardingTest, TheKeyPageSaysTheUserBringsTheKeyAndThatAStoredOneIsKept) {
  auto& c = make();  // the rig's key store holds a key for the default account
  c.show(*rig.app, [] {});
  next();
  OnboardingView* view = c.view();
  ASSERT_EQ(view->step(), 1);
  auto* key = child<QLineEdit>(view, "apiKeyField");
  auto* hint = child<QLabel>(view, "storedKeyHint");
  ASSERT_TRUE(test::waitUntil([&] { return forward()->isEnabled(); }));
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_TRUE(hint->isVisible());
  EXPECT_TRUE(hint->text().contains(QStringLiteral("继续使用已保存的 Key"))) << hint->text().toStdString();
  key->setText(QStringLiteral("sk-new"));
  EXPECT_TRUE(hint->isHidden());
  key->setText(QStringLiteral(" "));
  EXPECT_TRUE(hint->isVisible());

  QStringList texts{key->placeholderText()};
  for (const QLabel* l : view->findChildren<QLabel*>()) texts << l->text();
  const QString all = texts.join(QLatin1Char('\n'));
  EXPECT_TRUE(all.contains(QStringLiteral("需要你自备 API Key"))) << all.toStdString();
  EXPECT_FALSE(all.contains(QStringLiteral("自带你的密钥")));
  // One spelling, as in the provider sheet.
  EXPECT_FALSE(all.contains(QStringLiteral("API key"))) << all.toStdString();
}

TEST_F(OnboardingTest, WhenThePagesMustScrollTheButtonsStayInViewBelowThem) {
  auto& c = make();
  c.show(*rig.app, [] {});
  QWidget* window = c.window();
  auto* scroll = child<QScrollArea>(c.view(), "onboardingScroll");
  auto* back = child<QPushButton>(c.view(), "backButton");
  for (QWidget* b : {static_cast<QWidget*>(forward()), static_cast<QWidget*>(back)})
    EXPECT_FALSE(scroll->isAncestorOf(b)) << b->objectName().toStdString();
  next();
  // A screen too low for the window, as at twice the scale on a 1920 x 1080 screen.
  window->setMinimumSize(0, 0);
  window->resize(560, 300);
  ASSERT_TRUE(test::waitUntil([&] { return window->height() == 300 && scroll->verticalScrollBar()->maximum() > 0; }));
  for (QWidget* b : {static_cast<QWidget*>(forward()), static_cast<QWidget*>(back)}) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_TRUE(b->isVisible());
    const QRect inWindow(b->mapTo(window, QPoint(0, 0)), b->size());
    EXPECT_TRUE(window->rect().contains(inWindow)) << inWindow.y() << "+" << inWindow.height() << " in " << window->height();
  }
}

TEST_F(OnboardingTest, AKeyThatCannotBeSavedIsReportedAndThePageStays) {
  rig.secrets = std::make_shared<FakeSecretStore>();
  rig.build();
  auto& c = make();
  c.show(*rig.app, [] {});
  next();
  rig.secrets->setFailure(-2, QStringLiteral("no secret service"));
  child<QLineEdit>(c.view(), "apiKeyField")->setText(QStringLiteral("sk-x"));
  next();
  EXPECT_EQ(c.view()->step(), 1);
  auto* error = child<QLabel>(c.view(), "apiKeyError");
  EXPECT_FALSE(error->isHidden());
  // The key store's one name, and a sentence rather than its status number.
  EXPECT_TRUE(error->text().contains(QStringLiteral("系统密钥环"))) << error->text().toStdString();
  EXPECT_FALSE(error->text().contains(QStringLiteral("-2"))) << error->text().toStdString();
  EXPECT_TRUE(forward()->isEnabled());  // the user may try again
  rig.secrets->setFailure(std::nullopt);
  next();
  EXPECT_EQ(c.view()->step(), 2);
  EXPECT_TRUE(error->isHidden());
}

TEST_F(OnboardingTest, TheMicrophonePageNeverBlocksAndNamesWhatIsMissing) {
  mic->failNextPrepare(QStringLiteral("没有可用的麦克风"));
  auto& c = make();
  c.show(*rig.app, [] {});
  OnboardingView* view = c.view();
  EXPECT_FALSE(view->micGranted());
  next();
  next();
  ASSERT_EQ(view->step(), 2);
  EXPECT_TRUE(forward()->isEnabled());
  auto* problem = child<QLabel>(view, "micProblem");
  EXPECT_FALSE(problem->isHidden());
  EXPECT_TRUE(problem->text().startsWith(QStringLiteral("没有可用的麦克风。请确认声音服务在运行"))) << problem->text().toStdString();
  EXPECT_TRUE(problem->text().contains(QStringLiteral("pipewire-pulse")));
  auto* button = child<QPushButton>(view, "micButton");
  EXPECT_TRUE(button->isEnabled());
  button->click();  // the device is there now
  rig.settle();
  EXPECT_TRUE(view->micGranted());
  // Ready reads as a statement in colour, not as a greyed-out button.
  EXPECT_TRUE(button->isHidden());
  EXPECT_FALSE(child<QWidget>(view, "micReady")->isHidden());
  EXPECT_EQ(child<QLabel>(view, "micReadyText")->text(), QStringLiteral("已就绪"));
  EXPECT_TRUE(child<QWidget>(view, "micReady")->isEnabled());
  EXPECT_TRUE(problem->isHidden());
}

TEST_F(OnboardingTest, TheKeyMachineryPageTurnsReadyByItselfWhenTheDesktopBecomesUsable) {
  rig.trust->setProbe(platform::TrustProbe{true, false, QStringLiteral(":0"), false, 0, 0});  // Wayland
  auto& c = make();
  c.show(*rig.app, [] {});
  OnboardingView* view = c.view();
  next();
  // Typing the key does not probe the desktop at each keystroke (a probe opens a display).
  const int probes = rig.trust->probes();
  for (const char* typed : {"s", "sk", "sk-"}) child<QLineEdit>(view, "apiKeyField")->setText(QString::fromLatin1(typed));
  EXPECT_EQ(rig.trust->probes(), probes);
  child<QLineEdit>(view, "apiKeyField")->clear();
  for (int i = 0; i < 2; ++i) next();
  ASSERT_EQ(view->step(), 3);
  EXPECT_FALSE(forward()->isEnabled());
  auto* why = child<QLabel>(view, "accessibilityProblem");
  EXPECT_TRUE(why->text().contains(QStringLiteral("Wayland"))) << why->text().toStdString();
  EXPECT_FALSE(child<QWidget>(view, "recheckBlock")->isHidden());

  rig.trust->setTrusted(true);
  EXPECT_TRUE(test::waitUntil([&] { return forward()->isEnabled(); }, 1500ms));
  EXPECT_TRUE(view->axGranted());
  EXPECT_TRUE(child<QWidget>(view, "recheckBlock")->isHidden());
  EXPECT_TRUE(child<QPushButton>(view, "accessibilityButton")->isHidden());
  EXPECT_FALSE(child<QWidget>(view, "accessibilityReady")->isHidden());
}

TEST_F(OnboardingTest, TheKeyPageRecommendsRightSuperWhenTheKeymapMakesRightAltAltGr) {
  OnboardingEnvironment e = env(QStringLiteral("CN"));
  e.keyboard = std::make_shared<platform::FakeKeyboardLayout>(std::set<std::int64_t>{61});
  controller = std::make_unique<OnboardingWindowController>(std::move(e));
  controller->show(*rig.app, [] {});
  for (int i = 0; i < 4; ++i) next();
  const QString text = child<QLabel>(controller->view(), "recommendation")->text();
  EXPECT_TRUE(text.contains(QStringLiteral("<b>右 Super</b>"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("AltGr"))) << text.toStdString();
}

TEST_F(OnboardingTest, FinishingStoresTheFlagAppliesTheKeyClosesAndCallsBackOnce) {
  auto& c = make(QStringLiteral("DE"));
  int finished = 0, second = 0;
  c.show(*rig.app, [&] { ++finished; });
  QWidget* window = c.window();
  c.show(*rig.app, [&] { ++second; });  // the open window comes forward; this closure is not used
  EXPECT_EQ(c.window(), window);
  OnboardingView* view = c.view();
  for (int i = 0; i < 4; ++i) next();
  ASSERT_EQ(view->step(), 4);
  EXPECT_EQ(forward()->text(), QStringLiteral("开始使用"));
  EXPECT_TRUE(child<QLabel>(view, "recommendation")->text().contains(QStringLiteral("<b>右 Super</b>")));
  EXPECT_FALSE(QSettings().value(OnboardingWindowController::kDoneKey, false).toBool());
  QPointer<QWidget> watch(window);
  QPushButton* go = forward();
  go->click();
  go->click();  // a second click before the window goes changes nothing
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(QSettings().value(OnboardingWindowController::kDoneKey, false).toBool());
  EXPECT_EQ(rig.app->settingsStore().settings().hotkeyKeyCode, 54);  // right Super, for a German layout
  EXPECT_EQ(rig.app->settingsStore().settings().hotkeyDeviceMask, 0x10u);
  EXPECT_EQ(SettingsStore(rig.root()).settings().hotkeyKeyCode, 54);  // written to settings.json
  EXPECT_EQ(c.window(), nullptr);
  EXPECT_FALSE(window->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull());

  // The next show starts afresh.
  c.show(*rig.app, [] {});
  EXPECT_EQ(c.view()->step(), 0);
}

TEST_F(OnboardingTest, ControlReturnActsAsForwardOnlyWhileItIsEnabled) {
  rig.secrets = std::make_shared<FakeSecretStore>();
  rig.build();
  auto& c = make();
  int finished = 0;
  c.show(*rig.app, [&] { ++finished; });
  OnboardingView* view = c.view();
  auto* key = child<QLineEdit>(view, "apiKeyField");
  test::keyClick(view, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(view->step(), 1);
  test::keyClick(key, Qt::Key_Return, Qt::ControlModifier);  // from inside the empty field: forward is off
  rig.settle();
  EXPECT_EQ(view->step(), 1);
  test::keyClick(key, Qt::Key_Return);  // plain Return in the field does nothing
  key->setText(QStringLiteral("sk-k"));
  test::keyClick(key, Qt::Key_Return);
  rig.settle();
  EXPECT_EQ(view->step(), 1);
  for (int step = 2; step <= OnboardingView::kLastStep; ++step) {
    test::keyClick(view, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    rig.settle();
    EXPECT_EQ(view->step(), step);
  }
  test::keyClick(view, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(finished, 1);
}

TEST_F(OnboardingTest, ClosingKeepsThePageAndTheTypedKeyAndFinishesNothing) {
  auto& c = make();
  int finished = 0;
  c.show(*rig.app, [&] { ++finished; });
  next();
  child<QLineEdit>(c.view(), "apiKeyField")->setText(QStringLiteral("sk-typed"));
  c.window()->close();
  EXPECT_FALSE(c.window()->isVisible());
  c.show(*rig.app, [] {});
  EXPECT_TRUE(c.window()->isVisible());
  EXPECT_EQ(c.view()->step(), 1);
  EXPECT_EQ(child<QLineEdit>(c.view(), "apiKeyField")->text(), QStringLiteral("sk-typed"));
  EXPECT_EQ(finished, 0);
  EXPECT_FALSE(QSettings().value(OnboardingWindowController::kDoneKey, false).toBool());
}

TEST_F(OnboardingTest, AWaitForTheDesktopThatOutlivesTheWindowEndsQuietly) {
  rig.trust->setTrusted(false);
  auto& c = make();
  c.show(*rig.app, [] {});
  for (int i = 0; i < 3; ++i) next();
  child<QPushButton>(c.view(), "accessibilityButton")->click();  // explanation box + a 120 s wait
  rig.settle();
  rig.trust->setTrusted(true);
  EXPECT_TRUE(test::waitUntil([&] { return forward()->isEnabled(); }, 1500ms));  // the poll saw it first
  next();
  forward()->click();  // finished: the window and view go
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(c.view(), nullptr);
  rig.advance(3s);  // the wait now answers, with nobody left to tell
  SUCCEED();
}

}  // namespace
}  // namespace tovrin::windows
