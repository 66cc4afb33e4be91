// A real wheel (xdotool through the X server) turned over a long hot-word list: the
// list shows all its rows at once, so the page around it scrolls.
#include <gtest/gtest.h>

#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <string>

#include "stores/DictionaryStore.h"
#include "stores/JSONFileStore.h"
#include "support/TestSupport.h"
#include "windows/DictionaryScreen.h"
#include "windows/DictionaryTabsFixture.h"
#include "windows/SharedViews.h"

namespace tovrin::windows {
namespace {

using test::xdotool;

using DictionaryListSessionTest = test::DictionaryTabTest;

TEST_F(DictionaryListSessionTest, TheWheelOverTheListScrollsThePage) {
  saveHotWords(300);
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  screen.resize(640, 560);
  screen.show();
  ASSERT_TRUE(test::waitUntil([&] { return screen.windowHandle() && screen.windowHandle()->isExposed(); }));
  QScrollBar* page = screen.findChild<FormPage*>()->scrollArea()->verticalScrollBar();
  ASSERT_GT(page->maximum(), 0);
  DictionaryListView* list = screen.list();
  const QRect title = list->partRect(1, test::ListPart::title);
  const QPoint at = list->viewport()->mapToGlobal(title.center());
  ASSERT_TRUE(screen.rect().contains(screen.mapFromGlobal(at)));  // the row is in sight
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
  ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("3"), QStringLiteral("5")}));
  EXPECT_TRUE(test::waitUntil([&] { return page->value() > 0; }));
}

}  // namespace
}  // namespace tovrin::windows
