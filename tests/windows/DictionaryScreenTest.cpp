#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/AppTestRig.h"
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

// Rows of the list as they stand (rows being replaced are hidden until deleted).
QList<QWidget*> liveRows(const QWidget* screen, const char* name) {
  QList<QWidget*> out;
  for (QWidget* w : screen->findChildren<QWidget*>(QString::fromLatin1(name)))
    if (!w->isHidden()) out << w;
  return out;
}

QWidget* rowFor(const QWidget* screen, const Uuid& id) {
  for (QWidget* row : liveRows(screen, "entryRow"))
    if (row->property("entryID").toString() == QString::fromStdString(id.toString())) return row;
  return nullptr;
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

  const auto j = stored();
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
  QWidget* row = rowFor(&screen, store.payload().entries[0].id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(child<QLabel>(row, "rowTitle")->text(), QStringLiteral(" Tovrin"));
  EXPECT_EQ(child<ElidedLabel>(row, "rowCaption")->fullText(), QStringLiteral("别名：tovin、tobrin、托弗林"));

  // A text of only commas and spaces stores no alias (and the row shows no alias line).
  canonical->setText(QStringLiteral("Qwen"));
  aliases->setText(QStringLiteral(" , ，"));
  save->click();
  EXPECT_TRUE(stored()["entries"][1]["aliases"].empty());
  EXPECT_TRUE(child<ElidedLabel>(rowFor(&screen, store.payload().entries[1].id), "rowCaption")->isHidden());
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
  const Uuid learnt = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  const Uuid other = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  auto* section = child<FormSection>(&screen, "entryEditorSection");
  auto* banner = child<EditingBanner>(&screen, "editingBanner");
  auto* canonical = child<QLineEdit>(&screen, "canonicalField");
  auto* aliases = child<QLineEdit>(&screen, "aliasesField");
  auto* save = child<QPushButton>(&screen, "saveEntryButton");

  ASSERT_NE(rowFor(&screen, learnt), nullptr);
  EXPECT_EQ(child<TagLabel>(rowFor(&screen, learnt), "autoLearnedTag")->text(), QStringLiteral("自动学习"));
  EXPECT_EQ(rowFor(&screen, other)->findChild<TagLabel*>(QStringLiteral("autoLearnedTag")), nullptr);
  EXPECT_TRUE(banner->isHidden());

  child<QAbstractButton>(rowFor(&screen, learnt), "editEntryButton")->click();
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("编辑热词"));
  EXPECT_FALSE(banner->isHidden());
  EXPECT_EQ(canonical->text(), QStringLiteral("通义"));
  EXPECT_EQ(aliases->text(), QStringLiteral("同义, tongyi"));
  EXPECT_EQ(save->text(), QStringLiteral("保存修改"));
  canonical->setText(QStringLiteral("通义千问"));
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「通义千问」"));  // follows the typing

  save->click();
  auto j = stored();
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["canonical"], "通义千问");
  EXPECT_EQ(j["entries"][0]["aliases"], (std::vector<std::string>{"同义", "tongyi"}));
  EXPECT_EQ(j["entries"][0]["pinned"], false);
  EXPECT_EQ(j["entries"][0]["autoLearned"], true);
  EXPECT_EQ(j["entries"][0]["hitCount"], 9);
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("添加热词"));
  EXPECT_TRUE(banner->isHidden());
  EXPECT_NE(rowFor(&screen, learnt)->findChild<TagLabel*>(QStringLiteral("autoLearnedTag")), nullptr);

  // Cancel stores nothing and empties the editor.
  child<QAbstractButton>(rowFor(&screen, other), "editEntryButton")->click();
  canonical->setText(QStringLiteral("changed"));
  const auto before = stored();
  child<QAbstractButton>(banner, "cancelEditButton")->click();
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(screen.editingID());
  EXPECT_TRUE(canonical->text().isEmpty());

  // Deleting another entry leaves the edit alone; deleting the edited one clears it.
  child<QAbstractButton>(rowFor(&screen, learnt), "editEntryButton")->click();
  child<QToolButton>(rowFor(&screen, other), "deleteEntryButton")->click();
  EXPECT_EQ(screen.editingID(), learnt);
  EXPECT_EQ(canonical->text(), QStringLiteral("通义千问"));
  child<QToolButton>(rowFor(&screen, learnt), "deleteEntryButton")->click();
  EXPECT_FALSE(screen.editingID());
  EXPECT_TRUE(canonical->text().isEmpty());
  EXPECT_TRUE(stored()["entries"].empty());
  EXPECT_EQ(child<QLabel>(&screen, "emptyEntriesRow")->text(), QStringLiteral("还没有热词。"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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

TEST_F(DictionaryScreenTest, LeavingTheTabDropsAnUnsavedEdit) {
  test::AppTestRig rig;
  app::AppState& state = rig.build();
  const DictionaryEntry e = addWord(state.dictionaryStore());
  SettingsView view(state, SettingsTab::dictionary);
  view.show();
  auto* screen = qobject_cast<DictionaryScreen*>(view.screen());
  ASSERT_NE(screen, nullptr);
  screen->beginEdit(e.id);
  view.setTab(SettingsTab::general);
  view.setTab(SettingsTab::dictionary);
  auto* fresh = qobject_cast<DictionaryScreen*>(view.screen());
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->editingID());
  EXPECT_TRUE(child<QLineEdit>(fresh, "canonicalField")->text().isEmpty());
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
    EXPECT_GE(buttons, 4);  // cancel, save, edit, delete at least
  }
  EXPECT_EQ(child<EditingBanner>(&words, "editingBanner")->text(), QStringLiteral("正在编辑「%1」").arg(longText));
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
