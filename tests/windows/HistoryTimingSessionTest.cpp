// What the history window costs the main thread with a full list (200 rows) on the
// real display: the first open, an edit, a cancel, an edit saved, a refresh bringing
// one new dictation, a search that matches nothing and its clearing, and a reopen; then,
// as a user perceives them, the first open, the clicks on 编辑, 取消 and 保存 and the
// search and its clearing timed to the first changed pixel on the X server. It
// prints wall and CPU times and asserts no time:
// the structural tests in HistoryWindowTest hold the shape that keeps them low.
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "desktop/UiFonts.h"
#include "stores/HistoryStore.h"
#include "support/TestSupport.h"
#include "windows/HistoryWindow.h"
#include "windows/PixelTiming.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono;

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs `step`, lets the posted work (layout, deferred deletes) run and paints the
// window at once, then prints what that cost the main thread.
void measure(const char* what, QWidget* window, const std::function<void()>& step) {
  const auto wall0 = steady_clock::now();
  const double cpu0 = threadCPUms();
  step();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (window && window->isVisible()) window->repaint();
  const double wall = duration<double, std::milli>(steady_clock::now() - wall0).count();
  const double cpu = threadCPUms() - cpu0;
  std::printf("[history 200 rows] %-28s wall %7.1f ms   cpu %7.1f ms\n", what, wall, cpu);
}

TranscriptRecord dictation(int n) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = system_clock::now() - minutes(500 - n);
  r.raw = "嗯那个第 " + std::to_string(n) + " 条我们下午三点在会议室讨论一下项目进度然后把结果发给大家";
  r.final = n % 3 == 0 ? r.raw : "第 " + std::to_string(n) + " 条：我们下午三点在会议室讨论项目进度，然后把结果发给大家。";
  r.provenance = n % 3 == 0 ? CleanupProvenance::skippedHeuristic() : CleanupProvenance::cleaned();
  r.timings = StageTimings{1800, 420, 650, 30};
  return r;
}

// What a running app has already done before its history opens: a window with Chinese
// text and a button drawn (fonts, style and platform loaded).
void warmUp() {
  QWidget warm;
  auto* label = new QLabel(QStringLiteral("最近听写 直出 润色"), &warm);
  new QToolButton(&warm);
  label->adjustSize();
  warm.show();
  warm.repaint();
}

TEST(HistoryTimingSessionTest, PrintsMainThreadTimesAt200Rows) {
  desktop::useSimplifiedChineseFaces();  // as the app does at launch
  QTemporaryDir tmp;
  const QString root = tmp.path() + QStringLiteral("/Tovrin");
  HistoryStore history(root);
  for (int n = 0; n < 200; ++n) history.append(dictation(n));

  warmUp();
  HistoryWindowController controller;
  measure("first open", nullptr, [&] { controller.show(history, {}); });
  QWidget* window = controller.window();
  HistoryView* view = controller.view();
  measure("  the other rows, later turns", window, [&] { ASSERT_TRUE(test::waitUntil([&] { return view->rowsComplete(); })); });
  ASSERT_TRUE(test::waitUntil([&] { return window->isVisible(); }));
  ASSERT_EQ(view->records().size(), 200u);
  QCoreApplication::processEvents();

  const Uuid middle = view->records()[100].id;
  measure("edit", window, [&] { view->beginEdit(middle); });
  measure("cancel", window, [&] { view->cancelEdit(); });
  view->beginEdit(middle);
  QCoreApplication::processEvents();
  window->findChild<QLineEdit*>(QStringLiteral("historyEditField"))->setText(QStringLiteral("改过的文字"));
  measure("save", window, [&] { view->saveEdit(middle); });
  measure("edit + save", window, [&] {
    view->beginEdit(middle);
    window->findChild<QLineEdit*>(QStringLiteral("historyEditField"))->setText(QStringLiteral("又改过的文字"));
    view->saveEdit(middle);
  });

  auto* search = window->findChild<QLineEdit*>(QStringLiteral("historySearch"));
  measure("search, no match", window, [&] { search->setText(QStringLiteral("没有这个词")); });
  EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("historyNoMatch"))->isVisible());
  measure("search cleared", window, [&] { search->clear(); });
  measure("  the other rows back, later turns", window,
          [&] { ASSERT_TRUE(test::waitUntil([&] { return view->rowsComplete(); })); });

  history.append(dictation(200));
  measure("refresh, one new record", window, [&] { controller.show(history, {}); });
  ASSERT_EQ(view->records().front().final, dictation(200).final);

  window->close();
  QCoreApplication::processEvents();
  history.append(dictation(201));
  measure("reopen, one new record", window, [&] { controller.show(history, {}); });
  EXPECT_EQ(view->records().front().final, dictation(201).final);
}

QWidget* historyRow(QWidget* window, const Uuid& id) {
  for (QWidget* row : window->findChildren<QWidget*>(QStringLiteral("historyRow")))
    if (!row->isHidden() && row->property("recordID").toString() == QString::fromStdString(id.toString())) return row;
  return nullptr;
}

void clickNamed(QWidget* window, const Uuid& id, const char* button) {
  QWidget* row = historyRow(window, id);
  ASSERT_NE(row, nullptr);
  auto* b = test::child<QWidget>(row, button);
  test::mousePress(b);
  test::mouseRelease(b);
}

// As a user sees it: from the click (or the call that opens the window) to the first
// changed pixel on the X server, three runs each.
TEST(HistoryTimingSessionTest, PrintsClickToPixelTimesAt200Rows) {
  desktop::useSimplifiedChineseFaces();
  QTemporaryDir tmp;
  HistoryStore history(tmp.path() + QStringLiteral("/Tovrin"));
  for (int n = 0; n < 200; ++n) history.append(dictation(n));
  warmUp();
  const char* scene = "history 200 rows";
  for (int run = 0; run < 3; ++run) {
    HistoryWindowController controller;
    test::printTime(scene, "first open", test::untilFirstPicture([&] { controller.show(history, {}); },
                                                                  [&] { return controller.window(); }));
    QWidget* window = controller.window();
    HistoryView* view = controller.view();
    ASSERT_TRUE(test::waitUntil([&] { return view->rowsComplete(); }));
    test::spin(std::chrono::milliseconds(60));
    const Uuid id = view->records()[2].id;
    test::printTime(scene, "编辑", test::untilPixelChanges(window, [&] { clickNamed(window, id, "historyEditButton"); }));
    test::spin(std::chrono::milliseconds(60));
    test::printTime(scene, "取消", test::untilPixelChanges(window, [&] { clickNamed(window, id, "historyCancelButton"); }));
    test::spin(std::chrono::milliseconds(60));
    clickNamed(window, id, "historyEditButton");
    window->findChild<QLineEdit*>(QStringLiteral("historyEditField"))->setText(QStringLiteral("改过的文字 %1").arg(run));
    test::spin(std::chrono::milliseconds(60));
    test::printTime(scene, "保存", test::untilPixelChanges(window, [&] { clickNamed(window, id, "historySaveButton"); }));
    test::spin(std::chrono::milliseconds(60));
    auto* search = window->findChild<QLineEdit*>(QStringLiteral("historySearch"));
    test::printTime(scene, "搜索无结果",
                    test::untilPixelChanges(window, [&] { search->setText(QStringLiteral("没有这个词 %1").arg(run)); }));
    test::spin(std::chrono::milliseconds(60));
    test::printTime(scene, "清除搜索", test::untilPixelChanges(window, [&] { search->clear(); }));
  }
}

}  // namespace
}  // namespace tovrin::windows
