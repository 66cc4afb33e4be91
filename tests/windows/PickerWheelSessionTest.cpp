// A real wheel (xdotool through the X server) turned over the unfocused retention
// picker while the user scrolls the General page: the page scrolls, the picker and the
// stored settings stay as they were.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include "app/AppTestRig.h"
#include "support/TestSupport.h"
#include "windows/Autostart.h"
#include "windows/GeneralSettingsView.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::xdotool;

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(PickerWheelSessionTest, TheWheelOverTheUnfocusedRetentionPickerScrollsThePageInstead) {
  test::AppTestRig rig;
  GeneralSettingsView view(rig.build(), Autostart(rig.root() + QStringLiteral("/autostart")));
  view.resize(640, 300);  // shorter than the page, as in the window
  view.show();
  ASSERT_TRUE(test::waitUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }));
  auto* picker = test::child<QComboBox>(&view, "retentionPicker");
  auto* scroll = view.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(picker, 0, 0);
  QCoreApplication::processEvents();
  const int start = scroll->verticalScrollBar()->value();
  ASSERT_LT(start, scroll->verticalScrollBar()->maximum());  // room left to scroll
  const int row = picker->currentIndex();
  const QByteArray settings = fileBytes(rig.root() + QStringLiteral("/settings.json"));

  const QPoint at = picker->mapToGlobal(picker->rect().center());
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
  ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("3"), QStringLiteral("5")}));
  EXPECT_TRUE(test::waitUntil([&] { return scroll->verticalScrollBar()->value() > start; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(picker->currentIndex(), row);
  EXPECT_FALSE(picker->hasFocus());
  EXPECT_EQ(fileBytes(rig.root() + QStringLiteral("/settings.json")), settings);
}

}  // namespace
}  // namespace tovrin::windows
