// The HUD on the real X display: Chinese text renders, the focus stays where it was,
// and clicks pass through to the window underneath.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include "desktop/BrandPalette.h"
#include "desktop/HUDPanel.h"
#include "desktop/HUDView.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using tovrin::desktop::HUDMode;
using tovrin::desktop::HUDPanel;
using tovrin::test::waitUntil;

QString xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  p.waitForFinished(5000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class ClickCatcher : public QWidget {
 public:
  int clicks = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

QImage grabPanel(QWidget* w) {
  // The root window, as a user would see the screen.
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  return screen.toImage().copy(QRect(w->pos(), w->size()));
}

TEST(HUDSession, ChineseTextRendersInTheCapsule) {
  HUDPanel panel;
  panel.show(HUDMode::flash(QStringLiteral("已复制到剪贴板 — 你好，世界")));
  QWidget* w = panel.panel();
  ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
  tovrin::test::spin(300ms);
  const QImage shot = grabPanel(w);
  const QString path = QStringLiteral("/tmp/tovrin-hud-session.png");
  shot.save(path);
  std::printf("HUD screenshot: %s\n", qPrintable(path));

  const auto layout = static_cast<tovrin::desktop::HUDView*>(w)->currentLayout();
  EXPECT_EQ(layout.shownText, QStringLiteral("已复制到剪贴板 — 你好，世界"));
  // Ink-coloured strokes inside the text's box: the glyphs were drawn.
  const QColor ink = tovrin::desktop::brand::ink();
  int inkPixels = 0;
  const QRect textBox = layout.text.toAlignedRect().intersected(shot.rect());
  for (int y = textBox.top(); y <= textBox.bottom(); ++y)
    for (int x = textBox.left(); x <= textBox.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - ink.red()) < 40 && std::abs(c.green() - ink.green()) < 40 &&
          std::abs(c.blue() - ink.blue()) < 40)
        ++inkPixels;
    }
  EXPECT_GT(inkPixels, 150);
  // The coral info mark (left of its white "i").
  const QColor mark = shot.pixelColor((layout.symbol.center() - QPointF(4.5, 0)).toPoint());
  EXPECT_EQ(mark.name().toStdString(), tovrin::desktop::brand::coral().name().toStdString());
  // Outside the capsule the panel shows what is under it, not its own fill.
  const QColor corner = shot.pixelColor(1, 1);
  const QColor fill = shot.pixelColor(QPoint(int(layout.capsule.left()) + 20, int(layout.capsule.top()) + 3));
  EXPECT_NE(corner, fill);
  panel.hide();
}

TEST(HUDSession, ShowingNeverMovesTheFocusAndClicksPassThrough) {
  ClickCatcher under;
  under.setWindowTitle(QStringLiteral("under-the-hud"));
  under.move(0, 0);
  under.resize(1280, 800);
  auto* edit = new QLineEdit(&under);
  edit->move(20, 20);
  under.show();
  under.activateWindow();
  edit->setFocus();
  ASSERT_TRUE(waitUntil([&] { return under.isActiveWindow(); }));
  const QString focusBefore = xdotool({QStringLiteral("getwindowfocus")});

  HUDPanel panel;
  panel.show(HUDMode::recording(false));
  QWidget* w = panel.panel();
  ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
  tovrin::test::spin(300ms);
  EXPECT_EQ(xdotool({QStringLiteral("getwindowfocus")}), focusBefore);
  EXPECT_TRUE(under.isActiveWindow());
  EXPECT_FALSE(w->isActiveWindow());

  const QPoint centre = w->geometry().center();
  xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
           QStringLiteral("click"), QStringLiteral("1")});
  EXPECT_TRUE(waitUntil([&] { return under.clicks == 1; })) << "the click did not reach the window under the HUD";
  panel.hide();
}

}  // namespace
