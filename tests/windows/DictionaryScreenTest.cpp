#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/AppTestRig.h"
#include "desktop/BrandPalette.h"
#include "stores/JSONFileStore.h"
#include "stores/DictionaryStore.h"
#include "windows/DictionaryScreen.h"
#include "windows/DictionaryTabsFixture.h"
#include "windows/EditorPieces.h"
#include "windows/SettingsWindow.h"
#include "windows/SharedViews.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;
using test::clickRow;
using test::ListPart;

QString key(const Uuid& id) { return QString::fromStdString(id.toString()); }

const DictionaryListRow* rowFor(const DictionaryScreen& screen, const Uuid& id) {
  return test::listRow(screen.list(), key(id));
}

class DictionaryScreenTest : public test::DictionaryTabTest {
 protected:
  // A stored word "Tovrin" with no aliases.
  static DictionaryEntry addWord(DictionaryStore& store) {
    DictionaryEntry e;
    e.id = Uuid::random();
    e.canonical = "Tovrin";
    store.addEntry(e);
    return e;
  }
};

TEST(DictionaryAliasesTest, SplitAtBothCommasTrimSpacesAndTabsKeepOrderAndDuplicates) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<QString, V>> cases = {
      {QStringLiteral("a, b，c,, "), V{"a", "b", "c"}},
      {QStringLiteral(",, ，"), V{}},
      {QStringLiteral("x,x"), V{"x", "x"}},
      {QStringLiteral("\ttovin\t，tobrin "), V{"tovin", "tobrin"}},
      {QStringLiteral("a\n,b"), V{"a\n", "b"}},  // line breaks are not trimmed
      {QString(), V{}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(DictionaryScreen::parseAliases(text), want) << text.toStdString();
}

TEST_F(DictionaryScreenTest, AnEmptyStoreShowsTheEmptyLineAndACountOfZero) {
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  EXPECT_EQ(child<FormSection>(&screen, "entryListSection")->headerLabel()->text(), QStringLiteral("已收录 0 条"));
  EXPECT_EQ(child<QLabel>(&screen, "emptyEntriesRow")->text(), QStringLiteral("还没有热词。"));
  EXPECT_EQ(screen.findChild<QWidget*>(QStringLiteral("dictionaryFileNotice")), nullptr);
}

TEST_F(DictionaryScreenTest, ANewWordIsStoredPinnedAndUnlearntWithItsAliasesAndTheCanonicalAsTyped) {
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  auto* canonical = child<QLineEdit>(&screen, "canonicalField");
  auto* aliases = child<QLineEdit>(&screen, "aliasesField");
  auto* save = child<QPushButton>(&screen, "saveEntryButton");
  EXPECT_EQ(save->text(), QStringLiteral("添加热词"));
  EXPECT_FALSE(save->isEnabled());
  canonical->setText(QStringLiteral(" "));  // spaces count as typed
  EXPECT_TRUE(save->isEnabled());
  canonical->clear();
  EXPECT_FALSE(save->isEnabled());

  canonical->setText(QStringLiteral(" Tovrin"));
  aliases->setText(QStringLiteral("tovin，tobrin, 托弗林"));
  save->click();

  const auto j = stored(store);
  ASSERT_EQ(j["entries"].size(), 1u);
  const auto& e = j["entries"][0];
  EXPECT_EQ(e["canonical"], " Tovrin");
  EXPECT_EQ(e["aliases"], (std::vector<std::string>{"tovin", "tobrin", "托弗林"}));
  EXPECT_EQ(e["pinned"], true);
  EXPECT_EQ(e["autoLearned"], false);
  EXPECT_EQ(e["hitCount"], 0);
  EXPECT_TRUE(Uuid::parse(e["id"].get<std::string>()).has_value());
  // The editor is empty again and the list shows the word with its aliases.
  EXPECT_TRUE(canonical->text().isEmpty());
  EXPECT_TRUE(aliases->text().isEmpty());
  EXPECT_EQ(child<FormSection>(&screen, "entryListSection")->headerLabel()->text(), QStringLiteral("已收录 1 条"));
  const DictionaryListRow* row = rowFor(screen, store.payload().entries[0].id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->title, QStringLiteral(" Tovrin"));
  EXPECT_EQ(row->caption, QStringLiteral("别名：tovin、tobrin、托弗林"));

  // A text of only commas and spaces stores no alias (and the row shows no alias line).
  canonical->setText(QStringLiteral("Qwen"));
  aliases->setText(QStringLiteral(" , ，"));
  save->click();
  EXPECT_TRUE(stored(store)["entries"][1]["aliases"].empty());
  EXPECT_TRUE(rowFor(screen, store.payload().entries[1].id)->caption.isEmpty());
  EXPECT_TRUE(screen.list()->partRect(1, ListPart::caption).isNull());
  // Alone on its row, the word sits level with the row's buttons.
  test::showLaidOut(&screen);
  EXPECT_NEAR(screen.list()->partRect(1, ListPart::title).center().y(),
              screen.list()->partRect(1, ListPart::edit).center().y(), 1);
}

TEST_F(DictionaryScreenTest, EditingKeepsTheStoredFlagsAndDeletingTheEditedEntryClearsTheEditor) {
  writeDictionary(R"({"entries":[
      {"id":"11111111-1111-4111-8111-111111111111","canonical":"通义","aliases":["同义","tongyi"],
       "pinned":false,"autoLearned":true,"hitCount":9},
      {"id":"22222222-2222-4222-8222-222222222222","canonical":"Qwen","aliases":[],
       "pinned":true,"autoLearned":false,"hitCount":0}],
      "replacements":[],"snippets":[],"learnCandidates":[]})");
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  test::showLaidOut(&screen);
  DictionaryListView* list = screen.list();
  const Uuid learnt = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  const Uuid other = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  auto* section = child<FormSection>(&screen, "entryEditorSection");
  auto* banner = child<EditingBanner>(&screen, "editingBanner");
  auto* canonical = child<QLineEdit>(&screen, "canonicalField");
  auto* aliases = child<QLineEdit>(&screen, "aliasesField");
  auto* save = child<QPushButton>(&screen, "saveEntryButton");

  ASSERT_NE(rowFor(screen, learnt), nullptr);
  EXPECT_EQ(rowFor(screen, learnt)->tag, QStringLiteral("自动学习"));
  EXPECT_FALSE(list->partRect(0, ListPart::tag).isEmpty());
  EXPECT_TRUE(rowFor(screen, other)->tag.isEmpty());
  EXPECT_TRUE(list->partRect(1, ListPart::tag).isNull());
  EXPECT_TRUE(banner->isHidden());

  ASSERT_TRUE(clickRow(list, key(learnt), ListPart::edit));
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("编辑热词"));
  EXPECT_FALSE(banner->isHidden());
  EXPECT_EQ(canonical->text(), QStringLiteral("通义"));
  EXPECT_EQ(aliases->text(), QStringLiteral("同义, tongyi"));
  EXPECT_EQ(save->text(), QStringLiteral("保存修改"));
  canonical->setText(QStringLiteral("通义千问"));
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「通义千问」"));  // follows the typing

  save->click();
  auto j = stored(store);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["canonical"], "通义千问");
  EXPECT_EQ(j["entries"][0]["aliases"], (std::vector<std::string>{"同义", "tongyi"}));
  EXPECT_EQ(j["entries"][0]["pinned"], false);
  EXPECT_EQ(j["entries"][0]["autoLearned"], true);
  EXPECT_EQ(j["entries"][0]["hitCount"], 9);
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("添加热词"));
  EXPECT_TRUE(banner->isHidden());
  EXPECT_EQ(rowFor(screen, learnt)->tag, QStringLiteral("自动学习"));
  EXPECT_EQ(rowFor(screen, learnt)->title, QStringLiteral("通义千问"));

  // Cancel stores nothing and empties the editor.
  ASSERT_TRUE(clickRow(list, key(other), ListPart::edit));
  canonical->setText(QStringLiteral("changed"));
  const auto before = stored(store);
  child<QAbstractButton>(banner, "cancelEditButton")->click();
  EXPECT_EQ(stored(store), before);
  EXPECT_FALSE(screen.editingID());
  EXPECT_TRUE(canonical->text().isEmpty());

  // Deleting another entry leaves the edit alone; deleting the edited one clears it.
  ASSERT_TRUE(clickRow(list, key(learnt), ListPart::edit));
  ASSERT_TRUE(clickRow(list, key(other), ListPart::remove));
  EXPECT_EQ(screen.editingID(), learnt);
  EXPECT_EQ(canonical->text(), QStringLiteral("通义千问"));
  ASSERT_TRUE(clickRow(list, key(learnt), ListPart::remove));
  EXPECT_FALSE(screen.editingID());
  EXPECT_TRUE(canonical->text().isEmpty());
  EXPECT_TRUE(stored(store)["entries"].empty());
  EXPECT_EQ(child<QLabel>(&screen, "emptyEntriesRow")->text(), QStringLiteral("还没有热词。"));
  EXPECT_FALSE(child<QLabel>(&screen, "emptyEntriesRow")->isHidden());
  EXPECT_TRUE(list->isHidden());
}

TEST_F(DictionaryScreenTest, AnEntryRemovedWhileOpenInTheEditorIsAddedAgainOnSave) {
  DictionaryStore store(root());
  const DictionaryEntry e = addWord(store);
  DictionaryScreen screen(store);
  screen.beginEdit(e.id);
  store.removeEntry(e.id);  // e.g. by another window
  child<QLineEdit>(&screen, "canonicalField")->setText(QStringLiteral("Tovrin 2"));
  screen.save();
  ASSERT_EQ(store.payload().entries.size(), 1u);
  EXPECT_NE(store.payload().entries[0].id, e.id);
  EXPECT_EQ(store.payload().entries[0].canonical, "Tovrin 2");
  EXPECT_TRUE(store.payload().entries[0].pinned);
}

TEST_F(DictionaryScreenTest, AnOpenEditAndADraftOnEitherTabSurviveTabSwitches) {
  test::AppTestRig rig;
  app::AppState& state = rig.build();
  const DictionaryEntry e = addWord(state.dictionaryStore());
  state.dictionaryStore().upsertSnippet(Snippet{"snip_AAAAAAAA", "我的地址", "北京市海淀区", false, true});
  SettingsView view(state, SettingsTab::dictionary);
  view.show();
  auto* words = qobject_cast<DictionaryScreen*>(view.screen());
  ASSERT_NE(words, nullptr);
  words->beginEdit(e.id);
  child<QLineEdit>(words, "aliasesField")->setText(QStringLiteral("托文, tovin"));
  view.tabButton(SettingsTab::snippets)->click();
  auto* snippets = qobject_cast<SnippetsScreen*>(view.screen());
  ASSERT_NE(snippets, nullptr);
  child<QLineEdit>(snippets, "triggerField")->setText(QStringLiteral("签名"));
  for (SettingsTab away : {SettingsTab::general, SettingsTab::providers, SettingsTab::dictionary}) {
    view.tabButton(away)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Back on the hot words: the same screen, still editing, as left.
  EXPECT_EQ(view.screen(), words);
  EXPECT_EQ(words->editingID(), e.id);
  EXPECT_EQ(child<QLineEdit>(words, "canonicalField")->text(), QStringLiteral("Tovrin"));
  EXPECT_EQ(child<QLineEdit>(words, "aliasesField")->text(), QStringLiteral("托文, tovin"));
  EXPECT_TRUE(child<EditingBanner>(words, "editingBanner")->isVisibleTo(words));
  view.tabButton(SettingsTab::snippets)->click();
  EXPECT_EQ(view.screen(), snippets);
  EXPECT_EQ(child<QLineEdit>(snippets, "triggerField")->text(), QStringLiteral("签名"));
  EXPECT_FALSE(snippets->editingID());
  // A kept screen follows the store while away: a word added elsewhere is listed.
  DictionaryEntry more;
  more.id = Uuid::random();
  more.canonical = "Qwen";
  state.dictionaryStore().addEntry(more);
  view.tabButton(SettingsTab::dictionary)->click();
  EXPECT_NE(rowFor(*words, more.id), nullptr);
  EXPECT_EQ(child<FormSection>(words, "entryListSection")->headerLabel()->text(), QStringLiteral("已收录 2 条"));
}

// The signals a list model sent, in order: "+2..3" inserted, "-1..1" removed,
// "~0..0" changed, "reset".
struct ModelLog {
  explicit ModelLog(QAbstractItemModel* m) {
    QObject::connect(m, &QAbstractItemModel::rowsInserted, m,
                     [this](const QModelIndex&, int a, int b) { add(QStringLiteral("+%1..%2").arg(a).arg(b)); });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, m,
                     [this](const QModelIndex&, int a, int b) { add(QStringLiteral("-%1..%2").arg(a).arg(b)); });
    QObject::connect(m, &QAbstractItemModel::dataChanged, m, [this](const QModelIndex& a, const QModelIndex& b) {
      add(QStringLiteral("~%1..%2").arg(a.row()).arg(b.row()));
    });
    QObject::connect(m, &QAbstractItemModel::modelReset, m, [this] { add(QStringLiteral("reset")); });
    QObject::connect(m, &QAbstractItemModel::layoutChanged, m, [this] { add(QStringLiteral("layout")); });
  }
  void add(const QString& s) { events << s; }
  QStringList take() { return std::exchange(events, {}); }
  QStringList events;
};

TEST(DictionaryListModelTest, SyncTurnsANewListIntoTheFewestRowChanges) {
  // Rows by key; an apostrophe marks a changed text.
  const auto rows = [](const QString& keys) {
    std::vector<DictionaryListRow> out;
    for (const QString& k : keys.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      DictionaryListRow r;
      r.key = QString(k).remove(QLatin1Char('\''));
      r.title = k;
      out.push_back(r);
    }
    return out;
  };
  struct Case {
    const char* from;
    const char* to;
    QStringList want;
  };
  const Case cases[] = {
      {"a b c", "a b c d", {"+3..3"}},
      {"a b c", "x a b c", {"+0..0"}},
      {"a b c", "a x y b c", {"+1..2"}},
      {"a b c", "a c", {"-1..1"}},
      {"a b c d", "a d", {"-1..2"}},
      {"a b c", "a b' c", {"~1..1"}},
      {"a b c", "a' c d", {"-1..1", "~0..0", "+2..2"}},
      {"a b c", "", {"-0..2"}},
      {"", "a b", {"+0..1"}},
      {"a b c", "c a b", {"reset"}},
      {"a b", "a a", {"reset"}},  // a key twice
      {"a b c", "a b c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    DictionaryListModel model;
    model.sync(rows(QString::fromLatin1(c.from)));
    ModelLog log(&model);
    model.sync(rows(QString::fromLatin1(c.to)));
    EXPECT_EQ(log.take(), c.want);
    const auto want = rows(QString::fromLatin1(c.to));
    ASSERT_EQ(model.rowCount(), int(want.size()));
    for (int i = 0; i < model.rowCount(); ++i) EXPECT_EQ(model.at(i), want[std::size_t(i)]);
  }
}

TEST_F(DictionaryScreenTest, AThousandWordsChangeOneRowAtATimeAndOnlyTheRowsInSightAreDrawn) {
  const DictionaryPayload payload = saveHotWords(1000);
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  test::showLaidOut(&screen);
  DictionaryListView* list = screen.list();
  ASSERT_EQ(list->listModel()->rowCount(), 1000);
  ModelLog log(list->listModel());
  const QPersistentModelIndex kept = list->listModel()->index(500);

  // Only the rows on the page's screenful are drawn, not the thousand.
  list->takePaintedRows();
  (void)screen.grab();  // the page as shown: the list only where the scroll area shows it
  const int painted = list->takePaintedRows();
  EXPECT_GT(painted, 0);
  EXPECT_LT(painted, 40);

  // Add: one row inserted at the end; no row is rebuilt.
  child<QLineEdit>(&screen, "canonicalField")->setText(QStringLiteral("新词"));
  child<QPushButton>(&screen, "saveEntryButton")->click();
  EXPECT_EQ(log.take(), QStringList{QStringLiteral("+1000..1000")});
  EXPECT_EQ(kept.row(), 500);
  EXPECT_EQ(kept.data(DictionaryListModel::KeyRole).toString(), key(payload.entries[500].id));

  // Edit and save: that one row changes.
  ASSERT_TRUE(clickRow(list, key(payload.entries[3].id), ListPart::edit));
  child<QLineEdit>(&screen, "canonicalField")->setText(QStringLiteral("改过"));
  EXPECT_TRUE(log.take().isEmpty());  // opening the editor changes no row
  child<QPushButton>(&screen, "saveEntryButton")->click();
  EXPECT_EQ(log.take(), QStringList{QStringLiteral("~3..3")});
  EXPECT_EQ(list->listModel()->at(3).title, QStringLiteral("改过"));

  // Delete: that one row goes.
  ASSERT_TRUE(clickRow(list, key(payload.entries[10].id), ListPart::remove));
  EXPECT_EQ(log.take(), QStringList{QStringLiteral("-10..10")});
  EXPECT_EQ(kept.row(), 499);
  EXPECT_EQ(child<FormSection>(&screen, "entryListSection")->headerLabel()->text(), QStringLiteral("已收录 1000 条"));
  // The list is as tall as its rows: the page, not the list, scrolls.
  QCoreApplication::processEvents();
  EXPECT_EQ(list->height(), list->visualRect(list->listModel()->index(999)).bottom() + 1);
}

TEST_F(DictionaryScreenTest, TheKeyboardReachesEveryRowsButtons) {
  DictionaryStore store(root());
  const DictionaryEntry first = addWord(store);
  const DictionaryEntry second = addWord(store);
  DictionaryScreen screen(store);
  test::showLaidOut(&screen);
  DictionaryListView* list = screen.list();
  list->setFocus();
  list->setCurrentIndex(list->listModel()->index(0));
  test::keyClick(list, Qt::Key_Down);
  test::keyClick(list, Qt::Key_Return);  // 编辑
  EXPECT_EQ(screen.editingID(), second.id);
  test::keyClick(list, Qt::Key_Up);
  list->setFocus();
  test::keyClick(list, Qt::Key_Delete);  // the delete button
  ASSERT_EQ(store.payload().entries.size(), 1u);
  EXPECT_EQ(store.payload().entries[0].id, second.id);
  EXPECT_EQ(screen.editingID(), second.id);
  (void)first;
}

TEST_F(DictionaryScreenTest, TheKeysActOnlyOnTheMarkedRowAndEveryDeleteCanBeUndoneWhole) {
  writeDictionary(R"({"entries":[
      {"id":"11111111-1111-4111-8111-111111111111","canonical":"通义","aliases":["同义","tongyi"],
       "pinned":false,"autoLearned":true,"hitCount":9},
      {"id":"22222222-2222-4222-8222-222222222222","canonical":"词一","aliases":[],"pinned":true,"autoLearned":false,"hitCount":0},
      {"id":"33333333-3333-4333-8333-333333333333","canonical":"词二","aliases":["a"],"pinned":true,"autoLearned":false,"hitCount":1},
      {"id":"44444444-4444-4444-8444-444444444444","canonical":"词三","aliases":[],"pinned":true,"autoLearned":false,"hitCount":2},
      {"id":"55555555-5555-4555-8555-555555555555","canonical":"词四","aliases":[],"pinned":true,"autoLearned":false,"hitCount":3}],
      "replacements":[],"snippets":[],"learnCandidates":[]})");
  DictionaryStore store(root());
  const DictionaryPayload original = store.payload();
  DictionaryScreen screen(store);
  test::showLaidOut(&screen);
  screen.activateWindow();
  QCoreApplication::processEvents();
  DictionaryListView* list = screen.list();
  UndoBar* bar = screen.undoBar();
  EXPECT_EQ(test::markedRow(list), -1);  // no focus, no mark

  // A click on a row's title gives the list the focus (as the window system does on a
  // press) and marks that row at once; the style's focus frame would show only after Tab.
  list->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(clickRow(list, key(original.entries[1].id), ListPart::title));
  ASSERT_TRUE(list->hasFocus());
  EXPECT_EQ(test::markedRow(list), 1);
  test::keyClick(list, Qt::Key_Down);
  test::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(test::markedRow(list), 3);

  // Delete takes the marked row, at once and without asking; the tab offers to undo it.
  EXPECT_FALSE(bar->isVisible());
  test::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(store.payload().entries.size(), 4u);
  EXPECT_EQ(stored(store)["entries"].size(), 4u);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), QStringLiteral("已删除「词三」"));
  EXPECT_EQ(test::markedRow(list), 3);  // the next word, marked before the next key
  test::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(store.payload().entries.size(), 3u);
  EXPECT_EQ(bar->text(), QStringLiteral("已删除「词四」（还可撤销 1 次）"));

  // Ctrl+Z in the list puts them back, newest first, each where it stood.
  test::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(store.payload().entries.size(), 4u);
  EXPECT_EQ(store.payload().entries[3].canonical, "词四");
  EXPECT_EQ(bar->text(), QStringLiteral("已删除「词三」"));
  test::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(store.payload(), original);
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload(), original);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(list->currentIndex().row(), 3);  // the word put back is the marked one
  EXPECT_EQ(test::markedRow(list), 3);
  test::keyClick(list, Qt::Key_Z, Qt::ControlModifier);  // nothing left to undo
  EXPECT_EQ(store.payload(), original);

  // The bin of a learnt word, then 撤销: the word comes back whole (aliases, flags, count).
  ASSERT_TRUE(clickRow(list, key(original.entries[0].id), ListPart::remove));
  EXPECT_EQ(store.payload().entries.size(), 4u);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), QStringLiteral("已删除「通义」"));
  child<QAbstractButton>(bar, "undoButton")->click();
  EXPECT_EQ(store.payload(), original);
  store.waitForWrites();
  EXPECT_EQ(DictionaryStore(root()).payload().entries[0], original.entries[0]);
  EXPECT_EQ(rowFor(screen, original.entries[0].id)->tag, QStringLiteral("自动学习"));
}

TEST_F(DictionaryScreenTest, AKeyOnACurrentRowScrolledOutOfSightBringsItBackFirst) {
  const DictionaryPayload payload = saveHotWords(300);
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  test::showActiveAndShort(&screen);
  DictionaryListView* list = screen.list();
  list->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(clickRow(list, key(payload.entries[0].id), ListPart::title));
  QScrollBar* page = screen.findChild<FormPage*>()->scrollArea()->verticalScrollBar();
  page->setValue(page->maximum());  // the wheel took the page away from the marked row
  ASSERT_FALSE(list->rowInSight(0));
  test::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(store.payload().entries.size(), 300u);  // nothing deleted out of sight
  EXPECT_TRUE(list->rowInSight(0));
  test::keyClick(list, Qt::Key_Delete);  // now seen: acts
  EXPECT_EQ(store.payload().entries.size(), 299u);
  EXPECT_NE(store.payload().entries[0].id, payload.entries[0].id);
}

TEST_F(DictionaryScreenTest, ANewWordAtTheEndOfALongListIsScrolledIntoSightAndMarked) {
  saveHotWords(1000);
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  test::showActiveAndShort(&screen);
  DictionaryListView* list = screen.list();
  child<QLineEdit>(&screen, "canonicalField")->setText(QStringLiteral("新词"));
  child<QPushButton>(&screen, "saveEntryButton")->click();
  const QString added = key(store.payload().entries.back().id);
  ASSERT_EQ(list->listModel()->rowCount(), 1001);
  EXPECT_TRUE(list->rowInSight(1000));
  EXPECT_EQ(list->currentIndex().row(), 1000);
  EXPECT_EQ(list->flashedKey(), added);
  EXPECT_TRUE(list->hasFocus());
  EXPECT_EQ(test::markedRow(list), 1000);
}

TEST_F(DictionaryScreenTest, AScreenReaderGetsANamedListAndEachRowsActions) {
  writeDictionary(R"({"entries":[
      {"id":"11111111-1111-4111-8111-111111111111","canonical":"通义","aliases":["同义","tongyi"],
       "pinned":false,"autoLearned":true,"hitCount":9},
      {"id":"22222222-2222-4222-8222-222222222222","canonical":"Qwen","aliases":[],"pinned":true,"autoLearned":false,"hitCount":0}],
      "replacements":[],"snippets":[],"learnCandidates":[]})");
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  test::showLaidOut(&screen);
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(screen.list());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("已收录的热词"));
  for (const char* key : {"回车", "Delete", "Ctrl+Z"}) {
    EXPECT_TRUE(list->text(QAccessible::Description).contains(QString::fromUtf8(key)));
    EXPECT_TRUE(screen.list()->toolTip().contains(QString::fromUtf8(key)));
  }
  ASSERT_EQ(list->childCount(), 2);
  QAccessibleInterface* row = list->child(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->role(), QAccessible::ListItem);
  EXPECT_EQ(row->text(QAccessible::Name), QStringLiteral("通义，别名：同义、tongyi（自动学习）"));
  EXPECT_EQ(list->indexOfChild(list->child(1)), 1);
  EXPECT_EQ(list->child(0), row);  // the same item each time
  QAccessibleActionInterface* actions = row->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), (QStringList{QStringLiteral("编辑"), QStringLiteral("删除")}));
  EXPECT_EQ(actions->keyBindingsForAction(QStringLiteral("删除")), QStringList{QStringLiteral("Delete")});

  // 编辑 opens the row in the editor; Escape leaves it without saving.
  actions->doAction(QStringLiteral("编辑"));
  ASSERT_EQ(screen.editingID(), Uuid::parse("11111111-1111-4111-8111-111111111111"));
  auto* canonical = child<QLineEdit>(&screen, "canonicalField");
  canonical->setText(QStringLiteral("改了没存"));
  test::keyClick(canonical, Qt::Key_Escape);
  EXPECT_FALSE(screen.editingID());
  EXPECT_TRUE(canonical->text().isEmpty());
  EXPECT_EQ(store.payload().entries[0].canonical, "通义");

  // 删除 deletes that row (and can be undone); the item goes with it.
  list->child(1)->actionInterface()->doAction(QStringLiteral("删除"));
  EXPECT_EQ(store.payload().entries.size(), 1u);
  EXPECT_EQ(list->childCount(), 1);
  EXPECT_TRUE(screen.undoBar()->undo());
  EXPECT_EQ(list->childCount(), 2);
  EXPECT_EQ(list->child(1)->text(QAccessible::Name), QStringLiteral("Qwen"));
}

TEST_F(DictionaryScreenTest, ALongWordOrTriggerNeverPushesAButtonOutOfEitherTab) {
  DictionaryStore store(root());
  QString longText;
  for (int i = 0; i < 40; ++i) longText += QStringLiteral("通义千问Qwen");
  DictionaryEntry e;
  e.id = Uuid::random();
  e.canonical = longText.toStdString();
  store.addEntry(e);
  store.upsertSnippet(Snippet{"snip_AAAAAAAA", longText.toStdString(), "正文", false, true});
  DictionaryScreen words(store);
  SnippetsScreen snippets(store);
  words.beginEdit(e.id);  // the banner shows the word too
  snippets.beginEdit("snip_AAAAAAAA");
  for (QWidget* screen : {static_cast<QWidget*>(&words), static_cast<QWidget*>(&snippets)}) {
    screen->resize(640, 700);
    screen->show();
  }
  QCoreApplication::processEvents();
  for (QWidget* screen : {static_cast<QWidget*>(&words), static_cast<QWidget*>(&snippets)}) {
    int buttons = 0;
    for (QAbstractButton* b : screen->findChildren<QAbstractButton*>()) {
      if (!b->isVisible()) continue;
      ++buttons;
      EXPECT_LE(b->mapTo(screen, QPoint(b->width(), 0)).x(), screen->width())
          << screen->objectName().toStdString() << " " << b->objectName().toStdString();
    }
    EXPECT_GE(buttons, 2);  // cancel and save at least
    // The row's own buttons are drawn inside the list, after the cut title.
    auto* list = screen->findChild<DictionaryListView*>();
    ASSERT_NE(list, nullptr);
    const QRect title = list->partRect(0, ListPart::title);
    EXPECT_GT(title.width(), 40);
    for (ListPart part : {ListPart::edit, ListPart::remove}) {
      const QRect r = list->partRect(0, part);
      ASSERT_FALSE(r.isEmpty());
      EXPECT_LE(list->viewport()->mapTo(screen, r.topRight()).x(), screen->width());
      EXPECT_GT(r.left(), title.right());
    }
  }
  EXPECT_EQ(child<EditingBanner>(&words, "editingBanner")->text(), QStringLiteral("正在编辑「%1」").arg(longText));
  // The cut word reads whole in the title's tooltip.
  const QRect title = words.list()->partRect(0, ListPart::title);
  QHelpEvent help(QEvent::ToolTip, title.center(), words.list()->viewport()->mapToGlobal(title.center()));
  QApplication::sendEvent(words.list()->viewport(), &help);
  EXPECT_EQ(QToolTip::text(), longText);
  QToolTip::hideText();
}

TEST_F(DictionaryScreenTest, AnUndecodableFileSetAsideIsNamedOnBothTabs) {
  writeDictionary("{ this is not json");
  DictionaryStore store(root());
  ASSERT_FALSE(store.unreadableFileKeptAside().isEmpty());
  const QString kept = QFileInfo(store.unreadableFileKeptAside()).fileName();
  DictionaryScreen screen(store);
  const QString text = child<QLabel>(child<QWidget>(&screen, "dictionaryFileNotice"), "noticeText")->text();
  EXPECT_TRUE(text.contains(kept)) << text.toStdString();
  EXPECT_TRUE(QFile::exists(root() + QLatin1Char('/') + kept));
}

}  // namespace
}  // namespace tovrin::windows
