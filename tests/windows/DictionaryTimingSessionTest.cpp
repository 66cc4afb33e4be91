// What the hot-word and snippet tabs cost a user on the real display with a real
// amount of data: 1,000 and 5,000 hot words beside 200 snippets, and again with three
// of the snippets a megabyte long (one of them a single line without a break). Each step is a click sent as the user's, timed to the first changed
// pixel of the window. It prints the figures and asserts no time: the structural tests
// of the tabs (one row changed per edit, no rebuilt rows, only the rows in sight drawn)
// hold the shape that keeps them low.
#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/AppTestRig.h"
#include "desktop/UiFonts.h"
#include "stores/DictionaryStore.h"
#include "stores/JSONFileStore.h"
#include "support/TestSupport.h"
#include "windows/DictionaryScreen.h"
#include "windows/PixelTiming.h"
#include "windows/SettingsWindow.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono_literals;
using Part = DictionaryListView::Part;

DictionaryPayload dictionary(int words, bool megabyteSnippet) {
  DictionaryPayload p;
  for (int i = 0; i < words; ++i) {
    DictionaryEntry e;
    e.id = Uuid::random();
    e.canonical = "专有名词" + std::to_string(i);
    e.aliases = {"zhuanyou" + std::to_string(i), "专有明词" + std::to_string(i)};
    e.autoLearned = i % 7 == 0;
    p.entries.push_back(e);
  }
  std::string lines, oneLine;
  while (lines.size() < (1u << 20)) lines += "北京市朝阳区建国路 88 号现代城 5 号楼 1201 室，邮编 100022。\n";
  while (oneLine.size() < (1u << 20)) oneLine += "北京市朝阳区建国路 88 号现代城 5 号楼 1201 室，邮编 100022。";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    std::string body = "映射的内容 " + n + "\n第二行";
    if (megabyteSnippet && i == 0) body = oneLine;
    if (megabyteSnippet && (i == 1 || i == 2)) body = lines;
    p.snippets.push_back(Snippet{"snip_" + std::string(8 - std::min<std::size_t>(8, n.size()), '0') + n,
                                 "触发词" + n, body, i % 2 == 0, true});
  }
  return p;
}

void clickAt(QWidget* w, QPoint at) {
  test::mousePress(w, at);
  test::mouseRelease(w, at);
}

void clickPart(DictionaryListView* list, int row, Part part) {
  const QRect r = list->partRect(row, part);
  ASSERT_FALSE(r.isEmpty());
  clickAt(list->viewport(), r.center());
}

void settle() {
  QCoreApplication::sendPostedEvents();
  test::spin(60ms);
}

TEST(DictionaryTimingSessionTest, PrintsClickToPixelTimesForHotWordsAndSnippets) {
  desktop::useSimplifiedChineseFaces();  // as the app does at launch
  struct Scene {
    int words;
    bool megabyteSnippet;
  };
  for (const Scene& sc : {Scene{1000, false}, Scene{5000, false}, Scene{1000, true}, Scene{5000, true}}) {
    const int words = sc.words;
    test::AppTestRig rig;
    JSONFileStore(rig.root()).save(DictionaryStore::kFileName, dictionary(words, sc.megabyteSnippet).toJson());
    app::AppState& state = rig.build();
    const std::string sceneName = std::to_string(words) + " words, 200 snippets" +
                                  (sc.megabyteSnippet ? ", three of 1 MB" : "");
    const char* scene = sceneName.c_str();
    {
      // What the store alone takes to write the file through, for comparison: no tab
      // is made yet, so no list follows it.
      DictionaryEntry same = state.dictionaryStore().payload().entries[0];
      same.hitCount += 1;
      const auto wall0 = std::chrono::steady_clock::now();
      const double cpu0 = test::threadCPUms();
      state.dictionaryStore().updateEntry(same);
      test::printTime(scene, "(a change of the store alone)",
                      {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count(),
                       test::threadCPUms() - cpu0, true});
      state.dictionaryStore().waitForWrites();
      test::printTime(scene, "(until its file is written, off-thread)",
                      {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count(),
                       test::threadCPUms() - cpu0, true});
    }
    auto& controller = SettingsWindowController::shared();
    controller.show(state);
    QWidget* window = controller.window();
    ASSERT_TRUE(test::waitUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    settle();
    SettingsView* view = controller.view();
    const auto tab = [&](SettingsTab t) { clickAt(view->tabButton(t), view->tabButton(t)->rect().center()); };
    const auto step = [&](const char* what, const std::function<void()>& input) {
      const test::PixelTime t = test::untilPixelChanges(window, input);
      test::printTime(scene, what, t);
      EXPECT_TRUE(t.changed) << what;
      settle();
    };

    step("open 热词", [&] { tab(SettingsTab::dictionary); });
    auto* words_ = qobject_cast<DictionaryScreen*>(view->screen());
    ASSERT_NE(words_, nullptr);
    DictionaryListView* list = words_->list();
    ASSERT_EQ(list->listModel()->rowCount(), words);
    auto* canonical = test::child<QLineEdit>(words_, "canonicalField");
    auto* save = test::child<QPushButton>(words_, "saveEntryButton");
    canonical->setText(QStringLiteral("新加的词"));
    settle();
    step("add a word", [&] { clickAt(save, save->rect().center()); });
    ASSERT_EQ(list->listModel()->rowCount(), words + 1);
    step("编辑 a word", [&] { clickPart(list, 2, Part::edit); });
    ASSERT_TRUE(words_->editingID());
    canonical->setText(QStringLiteral("改过的词"));
    settle();
    step("save the edit", [&] { clickAt(save, save->rect().center()); });
    ASSERT_EQ(list->listModel()->at(2).title, QStringLiteral("改过的词"));
    step("delete a word", [&] { clickPart(list, 2, Part::remove); });
    ASSERT_EQ(list->listModel()->rowCount(), words);
    auto* undoWord = test::child<QAbstractButton>(words_->undoBar(), "undoButton");
    step("undo the delete (撤销)", [&] { clickAt(undoWord, undoWord->rect().center()); });
    ASSERT_EQ(list->listModel()->rowCount(), words + 1);
    step("delete a word by key", [&] {
      list->setFocus();
      test::keyClick(list, Qt::Key_Delete);
    });
    step("undo by Ctrl+Z", [&] { test::keyClick(list, Qt::Key_Z, Qt::ControlModifier); });
    ASSERT_EQ(list->listModel()->rowCount(), words + 1);
    canonical->setText(QStringLiteral("草稿"));  // a draft kept across the switches below
    settle();

    step("switch 热词 → 映射 (first time)", [&] { tab(SettingsTab::snippets); });
    step("switch 映射 → 热词", [&] { tab(SettingsTab::dictionary); });
    EXPECT_EQ(canonical->text(), QStringLiteral("草稿"));
    step("switch 热词 → 映射", [&] { tab(SettingsTab::snippets); });
    auto* snippets = qobject_cast<SnippetsScreen*>(view->screen());
    ASSERT_NE(snippets, nullptr);
    DictionaryListView* snippetList = snippets->list();
    auto* saveSnippet = test::child<QPushButton>(snippets, "saveSnippetButton");
    if (sc.megabyteSnippet) {
      step("编辑 the 1 MB snippet of short lines", [&] { clickPart(snippetList, 1, Part::edit); });
      step("编辑 the 1 MB snippet on one line", [&] { clickPart(snippetList, 0, Part::edit); });
    } else {
      step("编辑 a snippet", [&] { clickPart(snippetList, 0, Part::edit); });
    }
    ASSERT_EQ(snippets->editingID(), std::optional<std::string>("snip_00000000"));
    auto* body = test::child<LongTextEdit>(snippets, "bodyField");
    body->setFocus();
    body->moveCursor(QTextCursor::Start);
    settle();
    step("type a character in the body", [&] { test::keyClick(body, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")); });
    step("type another", [&] { test::keyClick(body, Qt::Key_B, Qt::NoModifier, QStringLiteral("b")); });
    test::child<QLineEdit>(snippets, "triggerField")->setText(QStringLiteral("大段"));
    settle();
    step(sc.megabyteSnippet ? "save the 1 MB snippet" : "save the snippet", [&] { clickAt(saveSnippet, saveSnippet->rect().center()); });
    ASSERT_FALSE(snippets->editingID());
    step("tick 插入前确认 of a snippet", [&] { clickPart(snippetList, 1, Part::check); });
    test::child<QLineEdit>(snippets, "triggerField")->setText(QStringLiteral("新映射"));
    test::child<QPlainTextEdit>(snippets, "bodyField")->setPlainText(QStringLiteral("新的内容"));
    settle();
    step("add a snippet", [&] { clickAt(saveSnippet, saveSnippet->rect().center()); });
    step("delete a snippet", [&] { clickPart(snippetList, 1, Part::remove); });
    auto* undoSnippet = test::child<QAbstractButton>(snippets->undoBar(), "undoButton");
    step("undo the snippet's delete (撤销)", [&] { clickAt(undoSnippet, undoSnippet->rect().center()); });
    step("switch 映射 → 热词 again", [&] { tab(SettingsTab::dictionary); });
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace tovrin::windows
