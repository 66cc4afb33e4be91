// The HUD's model, flash timing, placement and layout, with a manual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QPalette>
#include <QWidget>

#include "desktop/BrandPalette.h"
#include "desktop/HUDPanel.h"
#include "desktop/HUDView.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::async::ManualClock;
using tovrin::desktop::HUDMode;
using tovrin::desktop::HUDPanel;
namespace hud = tovrin::desktop::hud;
namespace brand = tovrin::desktop::brand;
using Kind = HUDMode::Kind;

const QRect kScreen(0, 0, 1280, 800);

TEST(HUDModel, EqualModesDoNotNotify) {
  tovrin::desktop::HUDModel model;
  int changes = 0;
  QObject::connect(&model, &tovrin::desktop::HUDModel::modeChanged, [&] { ++changes; });
  model.setMode(HUDMode::processing("x"));
  model.setMode(HUDMode::processing("x"));
  EXPECT_EQ(changes, 1);
  model.setMode(HUDMode::processing("y"));
  model.setMode(HUDMode::flash("y"));
  model.setMode(HUDMode::recording(false));
  model.setMode(HUDMode::recording(true));
  model.setMode(HUDMode::recording(true));
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(HUDMode::recording(true).text(), QStringLiteral("说出指令…"));
  EXPECT_EQ(HUDMode::recording(false).text(), QStringLiteral("正在聆听…"));
  EXPECT_EQ(HUDMode::hidden().text(), QString());
}

TEST(HUDPanel, FlashesHideAfterTwoSecondsUnlessSomethingFollows) {
  struct Case {
    const char* name;
    std::function<void(HUDPanel&, ManualClock&)> script;
    Kind at2s, at2_5s, at3s;
  };
  const std::vector<Case> cases = {
      {"a lone flash hides at 2 s",
       [](HUDPanel& p, ManualClock&) { p.show(HUDMode::flash("已复制到剪贴板")); }, Kind::hidden, Kind::hidden,
       Kind::hidden},
      {"a recording shown within 2 s stays",
       [](HUDPanel& p, ManualClock& c) {
         p.show(HUDMode::flash("a"));
         c.advance(1000ms);
         p.show(HUDMode::recording(false));
       },
       Kind::recording, Kind::recording, Kind::recording},
      {"two flashes 1 s apart hide 2 s after the second",
       [](HUDPanel& p, ManualClock& c) {
         p.show(HUDMode::flash("a"));
         c.advance(1000ms);
         p.show(HUDMode::flash("b"));
       },
       Kind::flash, Kind::flash, Kind::hidden},
      {"hide cancels the pending dismissal",
       [](HUDPanel& p, ManualClock& c) {
         p.show(HUDMode::flash("a"));
         c.advance(500ms);
         p.hide();
         p.show(HUDMode::processing("转写中…"));
       },
       Kind::processing, Kind::processing, Kind::processing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto start = clock.now();
    HUDPanel panel(clock, [] { return std::optional<QRect>(kScreen); });
    c.script(panel, clock);
    auto advanceTo = [&](std::chrono::milliseconds t) { clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(start + t - clock.now())); };
    advanceTo(1999ms);
    advanceTo(2000ms);
    EXPECT_EQ(panel.model()->mode().kind(), c.at2s);
    advanceTo(2500ms);
    EXPECT_EQ(panel.model()->mode().kind(), c.at2_5s);
    advanceTo(3000ms);
    EXPECT_EQ(panel.model()->mode().kind(), c.at3s);
    EXPECT_EQ(panel.panel()->isVisible(), c.at3s != Kind::hidden);
  }
}

TEST(HUDPanel, PlacementIsCentredAbove120PxFromTheBottom) {
  struct Case {
    std::optional<QRect> area;
    std::optional<QPoint> expected;
  };
  const std::vector<Case> cases = {
      {kScreen, QPoint(470, 608)},
      {QRect(0, 28, 1280, 772), QPoint(470, 608)},        // a top panel takes 28 px
      {QRect(1280, 0, 1920, 1040), QPoint(2070, 848)},  // a second screen, bottom taskbar
      {std::nullopt, std::nullopt},
      {QRect(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HUDPanel::placement(c.area, hud::kPanelSize), c.expected);
}

TEST(HUDPanel, WithoutAScreenThePanelKeepsItsPlace) {
  ManualClock clock;
  std::optional<QRect> area = kScreen;
  HUDPanel panel(clock, [&] { return area; });
  panel.show(HUDMode::recording(false));
  const QPoint first = panel.panel()->pos();
  area.reset();
  panel.show(HUDMode::processing("转写中…"));
  EXPECT_EQ(panel.panel()->pos(), first);
  panel.hide();
}

TEST(HUDPanel, WindowNeverTakesFocusOrInputAndAnimatesOnlyWhileShown) {
  ManualClock clock;
  HUDPanel panel(clock, [] { return std::optional<QRect>(kScreen); });
  EXPECT_EQ(panel.panel(), nullptr);  // made on first use
  panel.show(HUDMode::recording(true));
  QWidget* w = panel.panel();
  ASSERT_NE(w, nullptr);
  const auto flags = w->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(w->size(), QSize(340, 72));
  auto* view = static_cast<tovrin::desktop::HUDView*>(w);
  EXPECT_TRUE(view->animating());
  panel.show(HUDMode::flash("好"));
  EXPECT_FALSE(view->animating());  // a flash has nothing that moves
  panel.hide();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(view->animating());
}

TEST(HUDPanel, RecordingAndProcessingMoveAFlashStandsStill) {
  struct Case {
    HUDMode mode;
    bool moves;
  };
  const std::vector<Case> cases = {
      {HUDMode::recording(false), true},
      {HUDMode::recording(true), true},
      {HUDMode::processing(QStringLiteral("转写中…")), true},
      {HUDMode::flash(QStringLiteral("上一条还在处理中…")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.text().toStdString());
    ManualClock clock;
    HUDPanel panel(clock, [] { return std::optional<QRect>(kScreen); });
    panel.show(c.mode);
    QWidget* w = panel.panel();
    tovrin::test::spin(150ms);
    const QImage a = w->grab().toImage();
    tovrin::test::spin(250ms);
    const QImage b = w->grab().toImage();
    EXPECT_EQ(a != b, c.moves);
    // Something is drawn in the capsule's middle row either way.
    const auto l = static_cast<tovrin::desktop::HUDView*>(w)->currentLayout();
    EXPECT_NE(a.pixelColor(l.symbol.center().toPoint()), a.pixelColor(QPoint(int(l.capsule.left()) + 4, 36)));
    panel.hide();
  }
}

TEST(HUDLayout, OneLineInACapsuleOfAtMost320) {
  const QFont font = hud::textFont();
  struct Case {
    const char* name;
    HUDMode mode;
    bool elided;
  };
  const std::vector<Case> cases = {
      {"recording", HUDMode::recording(false), false},
      {"short processing", HUDMode::processing("转写中…"), false},
      {"long transcript", HUDMode::processing(QString(200, QChar(0x8BED))), true},
      {"long latin flash", HUDMode::flash(QString(200, 'w')), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = hud::layout(c.mode, font);
    EXPECT_LE(l.capsule.width(), 320.0);
    EXPECT_GE(l.capsule.left(), 0.0);
    EXPECT_LE(l.capsule.right(), 340.0);
    EXPECT_LE(l.text.right(), l.capsule.right() - 18 + 0.01);
    EXPECT_GE(l.text.left(), l.symbol.right());
    EXPECT_EQ(l.shownText != c.mode.text(), c.elided);
    if (c.elided) EXPECT_TRUE(l.shownText.endsWith(QChar(0x2026)));
    EXPECT_FALSE(l.shownText.contains('\n'));
  }
  // A short text gives a capsule that hugs its content.
  const auto shortL = hud::layout(HUDMode::flash("好"), font);
  EXPECT_LT(shortL.capsule.width(), 120.0);
  EXPECT_TRUE(hud::layout(HUDMode::hidden(), font).shownText.isEmpty());
}

TEST(BrandPalette, FixedColoursAndTheFollowingAccent) {
  const std::vector<std::pair<QColor, const char*>> fixed = {
      {brand::teal(), "#1f6670"}, {brand::coral(), "#e07a52"}, {brand::rust(), "#b4552f"},
      {brand::mint(), "#e4f0ee"}, {brand::ink(), "#1e3438"},
  };
  for (const auto& [colour, hex] : fixed) {
    EXPECT_EQ(colour.name().toStdString(), hex);
    EXPECT_EQ(colour.alpha(), 255);
  }
  EXPECT_EQ(brand::rgb(31 / 255.0, 102 / 255.0, 112 / 255.0), brand::teal());

  const QPalette saved = QGuiApplication::palette();
  QPalette p = saved;
  p.setColor(QPalette::Highlight, QColor("#123456"));
  QGuiApplication::setPalette(p);
  EXPECT_EQ(brand::accent().name(), QStringLiteral("#123456"));
  p.setColor(QPalette::Highlight, QColor("#abcdef"));
  QGuiApplication::setPalette(p);
  EXPECT_EQ(brand::accent().name(), QStringLiteral("#abcdef"));
  for (const auto& [colour, hex] : fixed) EXPECT_EQ(colour.name().toStdString(), hex);
  QGuiApplication::setPalette(saved);
}

}  // namespace
