#include <QAbstractButton>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "app/AppTestRig.h"
#include "desktop/BrandPalette.h"
#include "stores/HistoryStore.h"
#include "support/TestSupport.h"
#include "windows/HistoryWindow.h"
#include "windows/SharedViews.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using namespace std::chrono;
using test::child;

TranscriptRecord record(int n, std::string raw = {}, std::string final = {}) {
  TranscriptRecord r;
  r.id = Uuid::random();
  r.date = system_clock::time_point(seconds(1'767'603'600 + n * 60));
  r.final = final.empty() ? "第 " + std::to_string(n) + " 条。" : final;
  r.raw = raw.empty() ? r.final : raw;
  r.provenance = CleanupProvenance::cleaned();
  r.timings = StageTimings{1200, 300, 450, 20};
  return r;
}

// Rows as they stand (rows being replaced are hidden until deleted).
QList<QWidget*> shownRows(const QWidget* view) {
  QList<QWidget*> out;
  for (QWidget* w : view->findChildren<QWidget*>(QStringLiteral("historyRow")))
    if (!w->isHidden()) out << w;
  return out;
}

QWidget* rowFor(const QWidget* view, const Uuid& id) {
  for (QWidget* w : view->findChildren<QWidget*>(QStringLiteral("historyRow")))
    if (!w->isHidden() && w->property("recordID").toString() == QString::fromStdString(id.toString())) return w;
  return nullptr;
}

struct LearnSpy {
  std::vector<std::pair<QString, QString>> calls;
  HistoryView::Learn fn() {
    return [this](const QString& b, const QString& a) { calls.emplace_back(b, a); };
  }
};

class HistoryWindowTest : public ::testing::Test {
 protected:
  void seed(const std::vector<TranscriptRecord>& records) {
    HistoryStore writer(root());
    for (const auto& r : records) writer.append(r);
    ASSERT_TRUE(QFile::exists(file()));
  }
  // Records 0 … count-1, oldest first, written to the history.
  std::vector<TranscriptRecord> seedNumbered(int count) {
    std::vector<TranscriptRecord> all;
    for (int i = 0; i < count; ++i) all.push_back(record(i));
    seed(all);
    return all;
  }
  QByteArray fileBytes() const {
    QFile f(file());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString dir() const { return root() + QStringLiteral("/history.noindex"); }
  QString file() const { return dir() + QStringLiteral("/history.jsonl"); }
  // `r` alone in the history, in a view of the window's size; its row.
  QWidget* showAlone(const TranscriptRecord& r) {
    seed({r});
    alone = std::make_unique<HistoryStore>(root());
    aloneView = std::make_unique<HistoryView>(*alone, HistoryView::Learn{}, nullptr);
    aloneView->resize(640, 560);
    aloneView->show();
    QCoreApplication::processEvents();
    return rowFor(aloneView.get(), r.id);
  }
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  QTemporaryDir tmp;
  std::unique_ptr<HistoryStore> alone;
  std::unique_ptr<HistoryView> aloneView;
};

TEST_F(HistoryWindowTest, ShowsTheNewest200NewestFirst) {
  const std::vector<TranscriptRecord> all = seedNumbered(250);
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();  // loads when it comes on screen
  EXPECT_EQ(view.records().size(), 200u);
  // The first rows come at once, the rest a batch per turn of the event loop.
  EXPECT_LT(shownRows(&view).size(), 200);
  ASSERT_TRUE(test::waitUntil([&] { return view.rowsComplete(); }));
  const QList<QWidget*> rows = shownRows(&view);
  ASSERT_EQ(rows.size(), 200);
  EXPECT_EQ(rows.front()->property("recordID").toString().toStdString(), all[249].id.toString());
  EXPECT_EQ(rows.back()->property("recordID").toString().toStdString(), all[50].id.toString());
  EXPECT_EQ(child<QLabel>(rows.front(), "historyFinal")->text(), QStringLiteral("第 249 条。"));
}

TEST_F(HistoryWindowTest, SearchMatchesFinalOrRawIgnoringCaseAndASpaceIsASearch) {
  const auto inFinal = record(1, "raw one", "Say ABC now");
  const auto inRaw = record(2, "the aBc raw", "fixed text");
  const auto neither = record(3, "nothing", "else");
  const auto spaced = record(4, "x", "two words");
  seed({inFinal, inRaw, neither, spaced});
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  auto* search = child<QLineEdit>(&view, "historySearch");
  EXPECT_EQ(search->placeholderText(), QStringLiteral("搜索"));
  EXPECT_EQ(search->width(), 180);
  auto shownIDs = [&] {
    std::vector<std::string> ids;
    for (QWidget* r : shownRows(&view)) ids.push_back(r->property("recordID").toString().toStdString());
    return ids;
  };
  struct Case {
    QString search;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("abc"), {inRaw.id.toString(), inFinal.id.toString()}},
      {QString(), {spaced.id.toString(), neither.id.toString(), inRaw.id.toString(), inFinal.id.toString()}},
      {QStringLiteral(" "), {spaced.id.toString(), inFinal.id.toString(), inRaw.id.toString()}},
      {QStringLiteral("zzz"), {}},
  };
  for (const auto& c : cases) {
    search->setText(c.search);
    auto got = shownIDs();
    auto want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "search '" << c.search.toStdString() << "'";
    std::vector<std::string> viaFilter;
    for (const auto& r : view.filtered()) viaFilter.push_back(r.id.toString());
    std::sort(viaFilter.begin(), viaFilter.end());
    EXPECT_EQ(viaFilter, want);
  }
}

TEST_F(HistoryWindowTest, ASavedCorrectionIsTrimmedStoredAndLearntOnceWhileNoChangeSavesNothing) {
  const auto r = record(1, "我用 tovin 听写", "我用 tovin 听写");
  seed({r});
  HistoryStore history(root());
  LearnSpy learn;
  HistoryView view(history, learn.fn(), nullptr);
  view.show();

  // Unchanged, or only white space: the editor closes, nothing is stored or learnt.
  for (const QString& text : {QStringLiteral("我用 tovin 听写"), QStringLiteral("  \n ")}) {
    const QByteArray before = fileBytes();
    child<QAbstractButton>(rowFor(&view, r.id), "historyEditButton")->click();
    EXPECT_EQ(view.editing(), r.id);
    EXPECT_EQ(rowFor(&view, r.id)->findChild<QAbstractButton*>(QStringLiteral("historyEditButton")), nullptr);
    auto* field = child<QLineEdit>(rowFor(&view, r.id), "historyEditField");
    EXPECT_EQ(field->text(), QStringLiteral("我用 tovin 听写"));
    field->setText(text);
    child<QPushButton>(rowFor(&view, r.id), "historySaveButton")->click();
    EXPECT_FALSE(view.editing());
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(learn.calls.empty());
  }

  view.beginEdit(r.id);
  child<QLineEdit>(rowFor(&view, r.id), "historyEditField")->setText(QStringLiteral("  我用 Tovrin 听写\n"));
  child<QPushButton>(rowFor(&view, r.id), "historySaveButton")->click();
  ASSERT_EQ(learn.calls.size(), 1u);
  EXPECT_EQ(learn.calls[0].first, QStringLiteral("我用 tovin 听写"));
  EXPECT_EQ(learn.calls[0].second, QStringLiteral("我用 Tovrin 听写"));
  const auto stored = history.readAll();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].final, "我用 Tovrin 听写");
  EXPECT_EQ(stored[0].raw, r.raw);
  EXPECT_EQ(child<QLabel>(rowFor(&view, r.id), "historyFinal")->text(), QStringLiteral("我用 Tovrin 听写"));
  EXPECT_EQ(child<QLabel>(rowFor(&view, r.id), "historyRaw")->text(), QStringLiteral("原文：我用 tovin 听写"));
}

TEST_F(HistoryWindowTest, CancelClosesTheEditorAndKeepsTheTypedTextUntilTheNextEdit) {
  const auto a = record(1);
  const auto b = record(2);
  seed({a, b});
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  view.beginEdit(a.id);
  child<QLineEdit>(rowFor(&view, a.id), "historyEditField")->setText(QStringLiteral("draft"));
  child<QPushButton>(rowFor(&view, a.id), "historyCancelButton")->click();
  EXPECT_FALSE(view.editing());
  EXPECT_EQ(view.editText(), QStringLiteral("draft"));
  EXPECT_EQ(rowFor(&view, a.id)->findChild<QLineEdit*>(QStringLiteral("historyEditField")), nullptr);
  view.beginEdit(b.id);
  EXPECT_EQ(view.editText(), QStringLiteral("第 2 条。"));
}

TEST_F(HistoryWindowTest, RowsShowTheRawLineOnlyWhenItDiffersTheBadgeAndTheTotal) {
  auto same = record(1, "一样", "一样");
  auto differs = record(2, "嗯 原文", "原文");
  differs.timings = StageTimings{1000, 200, std::nullopt, 30};
  same.provenance = CleanupProvenance::skippedHeuristic();
  seed({same, differs});
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  EXPECT_EQ(rowFor(&view, same.id)->findChild<QLabel*>(QStringLiteral("historyRaw")), nullptr);
  EXPECT_EQ(child<QLabel>(rowFor(&view, differs.id), "historyRaw")->text(), QStringLiteral("原文：嗯 原文"));
  EXPECT_EQ(child<QLabel>(rowFor(&view, differs.id), "historyTotal")->text(), QStringLiteral("1230ms"));
  EXPECT_EQ(child<QLabel>(rowFor(&view, same.id), "historyTotal")->text(), QStringLiteral("1970ms"));
  EXPECT_EQ(child<QLabel>(rowFor(&view, same.id), "historyBadge")->text(), QStringLiteral("直出"));
  EXPECT_EQ(child<QLabel>(rowFor(&view, differs.id), "historyBadge")->text(), QStringLiteral("润色"));

  const QColor gray(0x8E, 0x8E, 0x93), orange(0xFF, 0x95, 0x00);
  struct Case {
    CleanupProvenance p;
    const char* word;
    QColor color;
  };
  const std::vector<Case> cases = {
      {CleanupProvenance::cleaned(), "润色", desktop::brand::accent()},
      {CleanupProvenance::skippedHeuristic(), "直出", gray},
      {CleanupProvenance::skippedAppRule(), "应用跳过", gray},
      {CleanupProvenance::disabled(), "润色关", gray},
      {CleanupProvenance::noop(), "空", gray},
      {CleanupProvenance::rawFallback(FallbackReason::timeout()), "原文回退", orange},
      {CleanupProvenance::rawFallback(FallbackReason::httpError("429")), "原文回退", orange},
      {CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch()), "原文回退", orange},
  };
  for (const auto& c : cases) {
    const ProvenanceBadge b = provenanceBadge(c.p);
    EXPECT_EQ(b.word, QString::fromUtf8(c.word));
    EXPECT_EQ(b.color, c.color) << c.word;
  }
}

TEST_F(HistoryWindowTest, ASearchThatMatchesNothingSaysSoAmongTheRecordsListed) {
  seedNumbered(250);
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.resize(640, 560);
  view.show();  // the rows are still being made: the answer covers those to come as well
  auto* search = child<QLineEdit>(&view, "historySearch");
  auto* none = child<QLabel>(&view, "historyNoMatch");
  EXPECT_TRUE(none->isHidden());
  struct Case {
    const char* search;
    bool noMatch;
  };
  const Case cases[] = {
      {"没有这个词", true},
      {"第 60 条", false},  // a record listed
      {"第 49 条", true},   // in the history, but not among the newest 200
      {"", false},
      {" ", false},
  };
  for (const Case& c : cases) {
    search->setText(QString::fromUtf8(c.search));
    EXPECT_EQ(none->isVisible(), c.noMatch) << c.search;
    if (c.noMatch)
      EXPECT_EQ(none->text(), HistoryView::noMatchText(QString::fromUtf8(c.search), 200)) << c.search;
  }
  EXPECT_EQ(HistoryView::noMatchText(QStringLiteral("abc"), 200), QStringLiteral("最近 200 条记录中没有包含「abc」的内容"));

  // It follows the list: a reload that brings a match hides it.
  search->setText(QStringLiteral("新的一条"));
  ASSERT_TRUE(none->isVisible());
  history.append(record(300, {}, "新的一条记录"));
  view.reload();
  EXPECT_TRUE(none->isHidden());
  ASSERT_TRUE(test::waitUntil([&] { return view.rowsComplete(); }));
  EXPECT_EQ(shownRows(&view).size(), 1);
}

TEST_F(HistoryWindowTest, RowsASearchBringsBackComeAScreenfulAtOnceAndTheRestInLaterTurns) {
  seedNumbered(200);
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.resize(640, 560);
  view.show();
  ASSERT_TRUE(test::waitUntil([&] { return view.rowsComplete(); }));
  auto* search = child<QLineEdit>(&view, "historySearch");
  search->setText(QStringLiteral("没有这个词"));
  EXPECT_TRUE(shownRows(&view).isEmpty());
  search->clear();
  const QList<QWidget*> first = shownRows(&view);
  ASSERT_EQ(first.size(), int(HistoryView::kFirstRows));
  // The newest ones: the top of the list, where the user looks.
  EXPECT_EQ(first.front()->property("recordID"), view.records().front().id.toString().c_str());
  EXPECT_FALSE(view.rowsComplete());
  ASSERT_TRUE(test::waitUntil([&] { return view.rowsComplete(); }));
  EXPECT_EQ(shownRows(&view).size(), 200);
}

TEST_F(HistoryWindowTest, AnEmptyHistoryWithoutASearchShowsNoMessage) {
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  EXPECT_TRUE(child<QLabel>(&view, "historyNoMatch")->isHidden());
}

// The height a wrapped plain-text label in `font` asks for at `width`, selectable or not.
int labelHeight(const QString& text, const QFont& font, int width, bool selectable) {
  QLabel l(text);
  l.setFont(font);
  l.setWordWrap(true);
  l.setTextFormat(Qt::PlainText);
  if (selectable) l.setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l.heightForWidth(width);
}

TEST_F(HistoryWindowTest, ATextTurnedSelectableByThePointerIsMeasuredAfresh) {
  // Selectable, a label lays its text out through a text document, which sizes lines of
  // other scripts and tab stops apart from the plain layout measured before: the row
  // must take the new height.
  const std::string text = "客户说 नमस्ते दुनिया，然后\t我们开始讨论项目进度，把结果发给大家。";
  QWidget* row = showAlone(record(1, text, text));
  ASSERT_NE(row, nullptr);
  auto* label = child<QLabel>(row, "historyFinal");
  ASSERT_FALSE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
  // A width at which the two layouts disagree, so that a kept answer would show.
  int width = -1;
  for (int w = 40; w <= 600 && width < 0; ++w)
    if (labelHeight(label->text(), label->font(), w, false) != labelHeight(label->text(), label->font(), w, true))
      width = w;
  ASSERT_GT(width, 0) << "the two layouts agree at every width: this text cannot show the fault";
  EXPECT_EQ(label->heightForWidth(width), labelHeight(label->text(), label->font(), width, false));

  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), label->mapToGlobal(QPointF(2, 2)));
  QCoreApplication::sendEvent(label, &enter);
  ASSERT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(label->heightForWidth(width), labelHeight(label->text(), label->font(), width, true));
}

TEST_F(HistoryWindowTest, ALongUnbrokenTextStaysInsideTheWindow) {
  // A dictated address or link has no place to wrap; it must not widen the list and push
  // the row's total and buttons out of sight.
  const std::string link = "https://example.com/" + std::string(300, 'x');
  QWidget* row = showAlone(record(1, link + " 原文", link));
  ASSERT_NE(row, nullptr);
  EXPECT_LE(row->width(), aloneView->width());
  for (const char* name : {"historyTotal", "historyCopyButton", "historyEditButton"}) {
    QWidget* w = child<QWidget>(row, name);
    EXPECT_LE(w->mapTo(aloneView.get(), QPoint(w->width(), 0)).x(), aloneView->width()) << name;
  }
  EXPECT_EQ(child<QLabel>(row, "historyFinal")->text().toStdString(), link);
}

TEST_F(HistoryWindowTest, CopyPutsOnlyTheFinalTextOnTheClipboard) {
  const auto r = record(1, "raw words", "final words");
  seed({r});
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  child<QAbstractButton>(rowFor(&view, r.id), "historyCopyButton")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("final words"));
}

TEST_F(HistoryWindowTest, ASecondShowReloadsTheOpenWindowThroughTheRefreshSignal) {
  const auto first = record(1);
  seed({first});
  HistoryStore history(root());
  HistoryWindowController controller;
  int refreshes = 0;
  QObject::connect(&controller, &HistoryWindowController::historyRefresh, [&] { ++refreshes; });
  controller.show(history, {});
  QWidget* window = controller.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("听写历史"));
  EXPECT_EQ(window->size(), QSize(640, 560));
  EXPECT_EQ(refreshes, 0);  // a new window loads when it appears
  HistoryView* view = controller.view();
  ASSERT_EQ(shownRows(view).size(), 1);

  const auto later = record(2);
  history.append(later);  // a dictation while the window is open is not shown by itself
  EXPECT_EQ(rowFor(view, later.id), nullptr);
  view->findChild<QLineEdit*>(QStringLiteral("historySearch"))->setText(QStringLiteral("第"));

  controller.show(history, {});
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(controller.view(), view);
  EXPECT_NE(rowFor(view, later.id), nullptr);
  EXPECT_EQ(child<QLineEdit>(view, "historySearch")->text(), QStringLiteral("第"));  // the search survives

  // Closing only hides: the next show brings back the same window.
  window->close();
  controller.show(history, {});
  EXPECT_EQ(controller.window(), window);
  EXPECT_TRUE(window->isVisible());

  // A minimised window comes back up, not just raised in the task bar.
  window->showMinimized();
  ASSERT_TRUE(window->isMinimized());
  controller.show(history, {});
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());
}

// The row widgets of the list, newest first.
QList<QWidget*> rowWidgets(const HistoryView* view) {
  QList<QWidget*> out;
  for (const auto& r : view->records()) out << rowFor(view, r.id);
  return out;
}

TEST_F(HistoryWindowTest, AnEditACancelAndASaveRemakeOnlyTheirOwnRow) {
  seedNumbered(30);
  HistoryStore history(root());
  HistoryView view(history, {}, nullptr);
  view.show();
  ASSERT_TRUE(test::waitUntil([&] { return view.rowsComplete(); }));
  const QList<QWidget*> before = rowWidgets(&view);
  ASSERT_EQ(before.size(), 30);
  const Uuid id = view.records()[10].id;
  // Every row but the 11th is still the very same widget.
  const auto othersKept = [&] {
    const QList<QWidget*> now = rowWidgets(&view);
    for (int i = 0; i < now.size(); ++i)
      if (i != 10 && now[i] != before[i]) return false;
    return now.size() == before.size();
  };

  view.beginEdit(id);
  EXPECT_NE(rowFor(&view, id)->findChild<QLineEdit*>(QStringLiteral("historyEditField")), nullptr);
  EXPECT_TRUE(othersKept());
  view.cancelEdit();
  EXPECT_EQ(rowFor(&view, id)->findChild<QLineEdit*>(QStringLiteral("historyEditField")), nullptr);
  EXPECT_TRUE(othersKept());
  view.beginEdit(id);
  child<QLineEdit>(&view, "historyEditField")->setText(QStringLiteral("改好了"));
  view.saveEdit(id);
  EXPECT_EQ(child<QLabel>(rowFor(&view, id), "historyFinal")->text(), QStringLiteral("改好了"));
  EXPECT_TRUE(othersKept());
  // A second edit moves the editor: the first row goes back, the rest stay.
  view.beginEdit(view.records()[3].id);
  view.beginEdit(id);
  const QList<QWidget*> now = rowWidgets(&view);
  for (int i = 0; i < now.size(); ++i) {
    if (i != 3 && i != 10) {
      EXPECT_EQ(now[i], before[i]) << i;
    }
  }
  EXPECT_EQ(rowFor(&view, view.records()[3].id)->findChild<QLineEdit*>(QStringLiteral("historyEditField")), nullptr);
}

TEST_F(HistoryWindowTest, ARefreshAddsTheNewRowAndKeepsTheOthersAndAReopenReadsTheHistoryOnce) {
  seedNumbered(20);
  HistoryStore history(root());
  HistoryWindowController controller;
  controller.show(history, {});
  HistoryView* view = controller.view();
  EXPECT_EQ(view->loads(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return view->rowsComplete(); }));
  const QList<QWidget*> before = rowWidgets(view);

  const auto later = record(30);
  history.append(later);
  controller.show(history, {});  // open: the refresh signal
  EXPECT_EQ(view->loads(), 2);
  const QList<QWidget*> after = rowWidgets(view);
  ASSERT_EQ(after.size(), 21);
  EXPECT_EQ(view->records().front().id, later.id);
  EXPECT_EQ(after.mid(1), before);  // the others are the very same widgets, in order

  controller.window()->close();
  QCoreApplication::processEvents();
  history.append(record(31));
  controller.show(history, {});  // closed: reloads as it comes back, once
  EXPECT_EQ(view->loads(), 3);
  EXPECT_EQ(view->records().size(), 22u);
  EXPECT_EQ(rowWidgets(view).mid(2), before);
}

TEST(HistoryLearningTest, ANearSoundingOneWordCorrectionIsCountedAndItsSecondSightingOffered) {
  test::AppTestRig rig;
  app::AppState& state = rig.build();
  const auto first = record(1, "打开 cloud 吧", "打开 cloud 吧");
  const auto second = record(2, "用 cloud 写", "用 cloud 写");
  state.history().append(first);
  state.history().append(second);
  HistoryView view(state, nullptr);
  view.show();
  auto correct = [&](const Uuid& id, const QString& text) {
    view.beginEdit(id);
    child<QLineEdit>(rowFor(&view, id), "historyEditField")->setText(text);
    child<QPushButton>(rowFor(&view, id), "historySaveButton")->click();
  };

  correct(first.id, QStringLiteral("打开 Claude 吧"));
  const auto& candidates = state.dictionaryStore().payload().learnCandidates;
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], (LearnCandidate{"cloud", "Claude", 1}));
  EXPECT_FALSE(state.learnPrompt());

  correct(second.id, QStringLiteral("用 Claude 写"));
  ASSERT_TRUE(state.learnPrompt());
  EXPECT_EQ(*state.learnPrompt(), (LearnCandidate{"cloud", "Claude", 2}));
  const auto stored = state.history().readAll();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].final, "用 Claude 写");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace tovrin::windows
