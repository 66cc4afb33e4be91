// The hot-word and snippet tabs, the history window and every onboarding page on a real
// X server: their Chinese text is drawn with a font that has the glyphs, and the
// forward shortcut of the onboarding reaches the window through the X server.
// Set TOVRIN_SCREENSHOT_DIR to keep the pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>

#include "app/AppTestRig.h"
#include "stores/DictionaryStore.h"
#include "stores/HistoryStore.h"
#include "support/TestSupport.h"
#include "windows/DictionaryScreen.h"
#include "windows/EditorPieces.h"
#include "windows/HistoryWindow.h"
#include "windows/OnboardingWindow.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono_literals;

bool hasCJK(const QString& s) {
  for (QChar c : s)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

// Shows `w`, waits until the X server has it on screen, and returns its picture (kept
// in TOVRIN_SCREENSHOT_DIR when set).
QImage shoot(QWidget* w, const QString& name) {
  w->show();
  EXPECT_TRUE(test::waitUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  test::spin(150ms);
  const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QString dir = qEnvironmentVariable("TOVRIN_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    QDir().mkpath(dir);
    img.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
  }
  return img;
}

// Every visible label holding Chinese text inside `img` has strokes drawn over its area.
int expectChineseDrawn(const QImage& img, QWidget* window) {
  int checked = 0;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->isVisible() || !hasCJK(label->text())) continue;
    const QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
    if (!img.rect().contains(area)) continue;  // scrolled out of view
    const int background = img.pixelColor(area.topLeft()).lightness();
    int strokes = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) strokes += std::abs(img.pixelColor(x, y).lightness() - background) > 60;
    EXPECT_GT(strokes, 20) << label->text().toStdString();
    ++checked;
  }
  // The lists of the dictionary tabs draw their rows' texts themselves.
  for (DictionaryListView* list : window->findChildren<DictionaryListView*>()) {
    if (!list->isVisible()) continue;
    for (int row = 0; row < list->listModel()->rowCount(); ++row) {
      const DictionaryListRow& r = list->listModel()->at(row);
      for (auto [part, text] : {std::pair{DictionaryListView::Part::title, r.title},
                                std::pair{DictionaryListView::Part::caption, r.caption}}) {
        const QRect rect = list->partRect(row, part);
        if (rect.isEmpty() || !hasCJK(text)) continue;
        const QRect area(list->viewport()->mapTo(window, rect.topLeft()), rect.size());
        if (!img.rect().contains(area)) continue;
        const int background = img.pixelColor(area.topLeft()).lightness();
        int strokes = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
          for (int x = area.left(); x <= area.right(); ++x)
            strokes += std::abs(img.pixelColor(x, y).lightness() - background) > 60;
        EXPECT_GT(strokes, 20) << text.toStdString();
        ++checked;
      }
    }
  }
  return checked;
}

class DictationWindowsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QCoreApplication::setOrganizationName(QStringLiteral("TovrinTests"));
    QCoreApplication::setApplicationName(QStringLiteral("windows-session"));
  }
  QTemporaryDir config;
  test::AppTestRig rig;
};

TEST_F(DictationWindowsSessionTest, TabsHistoryAndOnboardingDrawTheirChineseText) {
  const QRawFont raw = QRawFont::fromFont(textFont(TextStyle::Body), QFontDatabase::SimplifiedChinese);
  for (QChar c : QStringLiteral("热词映射听写历史欢迎使用")) EXPECT_TRUE(raw.supportsCharacter(c)) << int(c.unicode());

  app::AppState& state = rig.build();
  DictionaryStore& dict = state.dictionaryStore();
  DictionaryEntry learnt{Uuid::random(), "通义千问", {"同义千问", "tongyi"}, true, true, 3};
  DictionaryEntry plain{Uuid::random(), "Tovrin", {"tovin", "tobrin"}, true, false, 0};
  dict.addEntry(learnt);
  dict.addEntry(plain);
  dict.upsertSnippet(Snippet{"snip_1A2B3C4D", "我的地址", "北京市朝阳区建国路 88 号\n现代城 5 号楼 1201\n邮编 100022", true, true});
  dict.upsertSnippet(Snippet{"snip_5E6F7A8B", "签名", "此致\n敬礼", false, true});

  {
    DictionaryScreen screen(state);
    screen.resize(640, 620);
    screen.beginEdit(plain.id);
    EXPECT_GT(expectChineseDrawn(shoot(&screen, QStringLiteral("dictionary")), &screen), 4);
  }
  {
    SnippetsScreen screen(state);
    screen.resize(640, 700);
    EXPECT_GT(expectChineseDrawn(shoot(&screen, QStringLiteral("snippets")), &screen), 4);
  }
  {
    TranscriptRecord a;
    a.id = Uuid::random();
    a.date = rig.wallNow();
    a.raw = "嗯那个我们明天下午三点开会";
    a.final = "我们明天下午三点开会。";
    a.provenance = CleanupProvenance::cleaned();
    a.timings = StageTimings{1800, 420, 610, 35};
    TranscriptRecord b = a;
    b.id = Uuid::random();
    b.raw = b.final = "git status";
    b.provenance = CleanupProvenance::skippedAppRule();
    b.timings.llmMS.reset();
    state.history().append(a);
    state.history().append(b);
    HistoryWindowController history;
    history.show(state);
    EXPECT_GT(expectChineseDrawn(shoot(history.window(), QStringLiteral("history")), history.window()), 2);
  }
  {
    OnboardingEnvironment env = OnboardingEnvironment::forDesktop();
    env.microphone = rig.audio;
    OnboardingWindowController onboarding(env);
    onboarding.show(state, [] {});
    for (int step = 0; step <= OnboardingView::kLastStep; ++step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(onboarding.view()->step(), step);
      QWidget* window = onboarding.window();
      EXPECT_GT(expectChineseDrawn(shoot(window, QStringLiteral("onboarding-%1").arg(step)), window), 0);
      if (step < OnboardingView::kLastStep) {
        test::child<QPushButton>(onboarding.view(), "forwardButton")->click();
        ASSERT_TRUE(test::waitUntil([&] { return onboarding.view()->step() == step + 1; }));
      }
    }
  }
}

TEST_F(DictationWindowsSessionTest, ControlReturnMovesOnboardingOnOnlyWhileForwardIsEnabled) {
  rig.secrets = std::make_shared<FakeSecretStore>();  // no stored key: the key page gates
  app::AppState& state = rig.build();
  OnboardingEnvironment env = OnboardingEnvironment::forDesktop();
  env.microphone = rig.audio;
  OnboardingWindowController onboarding(env);
  int finished = 0;
  onboarding.show(state, [&] { ++finished; });
  QWidget* window = onboarding.window();
  ASSERT_TRUE(test::waitUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  const QString wid = QString::number(window->winId());
  QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), wid});
  ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == window; }));
  auto press = [] {
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+Return")});
  };

  ASSERT_EQ(press(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return onboarding.view()->step() == 1; }));
  ASSERT_EQ(press(), 0);  // no key typed, none stored: forward is disabled
  test::spin(300ms);
  EXPECT_EQ(onboarding.view()->step(), 1);

  test::child<QLineEdit>(onboarding.view(), "apiKeyField")->setFocus();
  ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("sk-typed")}), 0);
  ASSERT_TRUE(test::waitUntil([&] {
    return test::child<QLineEdit>(onboarding.view(), "apiKeyField")->text() == QStringLiteral("sk-typed");
  }));
  for (int step = 2; step <= OnboardingView::kLastStep; ++step) {
    ASSERT_EQ(press(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return onboarding.view()->step() == step; })) << step;
  }
  EXPECT_EQ(rig.secrets->items().at({Keychain::kService, QStringLiteral("dashscope")}), QByteArray("sk-typed"));
  ASSERT_EQ(press(), 0);  // on the last page it finishes
  EXPECT_TRUE(test::waitUntil([&] { return finished == 1; }));
}

}  // namespace
}  // namespace tovrin::windows
