#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QToolTip>
#include <QApplication>

#include <memory>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stores/DictionaryStore.h"
#include "windows/DictionaryTabsFixture.h"
#include "windows/EditorPieces.h"
#include "windows/SharedViews.h"
#include "windows/SnippetsScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::windows {
namespace {

using test::child;
using test::ListPart;

const DictionaryListRow* rowFor(const SnippetsScreen& screen, const std::string& id) {
  return test::listRow(screen.list(), QString::fromStdString(id));
}

bool clickRow(const SnippetsScreen& screen, const std::string& id, ListPart part) {
  return test::clickRow(screen.list(), QString::fromStdString(id), part);
}

std::vector<std::string> storedIDs(DictionaryStore& store, const QString& file) {
  store.waitForWrites();
  const nlohmann::json j = test::readJson(file);
  std::vector<std::string> ids;
  for (const auto& s : j["snippets"]) ids.push_back(s["id"]);
  return ids;
}

Snippet snippet(std::string id, std::string trigger, std::string body, bool confirm = false, bool enabled = true) {
  return Snippet{std::move(id), std::move(trigger), std::move(body), confirm, enabled};
}

// The editor's fields and its save button.
struct Editor {
  explicit Editor(const QWidget* screen)
      : trigger(child<QLineEdit>(screen, "triggerField")),
        body(child<QPlainTextEdit>(screen, "bodyField")),
        save(child<QPushButton>(screen, "saveSnippetButton")) {}
  QLineEdit* trigger;
  QPlainTextEdit* body;
  QPushButton* save;
};

using SnippetsScreenTest = test::DictionaryTabTest;

TEST_F(SnippetsScreenTest, NewSnippetsGetDistinctShortUpperCaseIdentifiers) {
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  const Editor editor(&screen);
  auto [trigger, body, save] = editor;
  EXPECT_EQ(save->text(), QStringLiteral("添加映射"));
  for (const char* t : {"我的地址", "我的签名"}) {
    trigger->setText(QString::fromUtf8(t));
    body->setPlainText(QStringLiteral("北京市朝阳区"));
    save->click();
  }
  const auto ids = storedIDs(store, file());
  ASSERT_EQ(ids.size(), 2u);
  static const QRegularExpression form(QStringLiteral("^snip_[0-9A-F]{8}$"));
  for (const auto& id : ids) EXPECT_TRUE(form.match(QString::fromStdString(id)).hasMatch()) << id;
  EXPECT_NE(ids[0], ids[1]);
  const auto j = stored(store)["snippets"][1];
  EXPECT_EQ(j["trigger"], "我的签名");
  EXPECT_EQ(j["requireConfirm"], false);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(child<FormSection>(&screen, "snippetListSection")->headerLabel()->text(), QStringLiteral("已保存 2 条"));
}

TEST_F(SnippetsScreenTest, SaveNeedsBothFieldsAndCountsSpacesAsTyped) {
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  const Editor editor(&screen);
  auto [trigger, body, save] = editor;
  struct Case {
    const char* trigger;
    const char* body;
    bool enabled;
  };
  for (const Case& c : {Case{"", "", false}, Case{"t", "", false}, Case{"", "b", false}, Case{" ", " ", true},
                        Case{"t", "b", true}}) {
    trigger->setText(QString::fromUtf8(c.trigger));
    body->setPlainText(QString::fromUtf8(c.body));
    EXPECT_EQ(save->isEnabled(), c.enabled) << "'" << c.trigger << "' '" << c.body << "'";
  }
  EXPECT_EQ(child<QLabel>(&screen, "emptySnippetsRow")->text(), QStringLiteral("还没有映射。"));
  EXPECT_EQ(child<FormSection>(&screen, "snippetListSection")->headerLabel()->text(), QStringLiteral("已保存 0 条"));
}

TEST_F(SnippetsScreenTest, EditingKeepsTheIdentifierAndThePlaceAndSwitchesTheSnippetOn) {
  DictionaryStore store(root());
  store.upsertSnippet(snippet("snip_AAAAAAAA", "甲", "1"));
  store.upsertSnippet(snippet("snip_BBBBBBBB", "乙", "2", true, false));
  store.upsertSnippet(snippet("snip_CCCCCCCC", "丙", "3"));
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  auto* section = child<FormSection>(&screen, "snippetEditorSection");
  auto* banner = child<EditingBanner>(&screen, "editingBanner");
  auto* trigger = child<QLineEdit>(&screen, "triggerField");
  auto* body = child<QPlainTextEdit>(&screen, "bodyField");
  auto* confirm = child<QCheckBox>(&screen, "requireConfirmSwitch");

  ASSERT_TRUE(clickRow(screen, "snip_BBBBBBBB", ListPart::edit));
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("编辑映射"));
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「乙」"));
  EXPECT_EQ(body->toPlainText(), QStringLiteral("2"));
  EXPECT_TRUE(confirm->isChecked());
  EXPECT_EQ(child<QPushButton>(&screen, "saveSnippetButton")->text(), QStringLiteral("保存修改"));
  trigger->setText(QStringLiteral("乙二"));
  EXPECT_EQ(banner->text(), QStringLiteral("正在编辑「乙二」"));
  child<QPushButton>(&screen, "saveSnippetButton")->click();

  EXPECT_EQ(storedIDs(store, file()), (std::vector<std::string>{"snip_AAAAAAAA", "snip_BBBBBBBB", "snip_CCCCCCCC"}));
  const auto j = stored(store)["snippets"][1];
  EXPECT_EQ(j["trigger"], "乙二");
  EXPECT_EQ(j["requireConfirm"], true);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(section->headerLabel()->text(), QStringLiteral("新建映射"));
  EXPECT_FALSE(confirm->isChecked());
  EXPECT_TRUE(banner->isHidden());
}

TEST_F(SnippetsScreenTest, TickingARowStoresAtOnceAndLeavesTheEditorAsItWas) {
  DictionaryStore store(root());
  store.upsertSnippet(snippet("snip_AAAAAAAA", "甲", "1"));
  store.upsertSnippet(snippet("snip_BBBBBBBB", "乙", "2"));
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  screen.beginEdit("snip_AAAAAAAA");
  auto* confirm = child<QCheckBox>(&screen, "requireConfirmSwitch");
  child<QLineEdit>(&screen, "triggerField")->setText(QStringLiteral("甲（未保存）"));

  EXPECT_EQ(rowFor(screen, "snip_AAAAAAAA")->checkText, QStringLiteral("插入前确认"));
  EXPECT_EQ(rowFor(screen, "snip_AAAAAAAA")->checkTip, QStringLiteral("开启后，口述触发词时会先请你确认，再插入映射的内容"));
  EXPECT_FALSE(rowFor(screen, "snip_AAAAAAAA")->checked);
  ASSERT_TRUE(clickRow(screen, "snip_AAAAAAAA", ListPart::check));

  EXPECT_EQ(stored(store)["snippets"][0]["requireConfirm"], true);
  EXPECT_EQ(stored(store)["snippets"][0]["trigger"], "甲");
  EXPECT_EQ(storedIDs(store, file()), (std::vector<std::string>{"snip_AAAAAAAA", "snip_BBBBBBBB"}));  // no jump to the end
  EXPECT_EQ(screen.editingID(), std::optional<std::string>("snip_AAAAAAAA"));
  EXPECT_EQ(child<QLineEdit>(&screen, "triggerField")->text(), QStringLiteral("甲（未保存）"));
  EXPECT_FALSE(confirm->isChecked());
  EXPECT_TRUE(rowFor(screen, "snip_AAAAAAAA")->checked);
  EXPECT_FALSE(rowFor(screen, "snip_BBBBBBBB")->checked);

  // A later save from the editor stores the editor's own switch.
  child<QPushButton>(&screen, "saveSnippetButton")->click();
  EXPECT_EQ(stored(store)["snippets"][0]["requireConfirm"], false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(SnippetsScreenTest, DeletingTheEditedSnippetClearsTheEditorAndSwitch) {
  DictionaryStore store(root());
  store.upsertSnippet(snippet("snip_AAAAAAAA", "甲", "1", true));
  store.upsertSnippet(snippet("snip_BBBBBBBB", "乙", "2"));
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  auto* confirm = child<QCheckBox>(&screen, "requireConfirmSwitch");
  screen.beginEdit("snip_AAAAAAAA");
  ASSERT_TRUE(clickRow(screen, "snip_BBBBBBBB", ListPart::remove));
  EXPECT_EQ(screen.editingID(), std::optional<std::string>("snip_AAAAAAAA"));
  EXPECT_TRUE(confirm->isChecked());
  ASSERT_TRUE(clickRow(screen, "snip_AAAAAAAA", ListPart::remove));
  EXPECT_FALSE(screen.editingID());
  EXPECT_FALSE(confirm->isChecked());
  EXPECT_TRUE(child<QLineEdit>(&screen, "triggerField")->text().isEmpty());
  EXPECT_TRUE(child<QPlainTextEdit>(&screen, "bodyField")->toPlainText().isEmpty());
  EXPECT_TRUE(stored(store)["snippets"].empty());

  // A snippet deleted while open in the editor comes back, appended, under its old id.
  store.upsertSnippet(snippet("snip_CCCCCCCC", "丙", "3"));
  store.upsertSnippet(snippet("snip_DDDDDDDD", "丁", "4"));
  screen.beginEdit("snip_CCCCCCCC");
  store.removeSnippet("snip_CCCCCCCC");
  screen.save();
  EXPECT_EQ(storedIDs(store, file()), (std::vector<std::string>{"snip_DDDDDDDD", "snip_CCCCCCCC"}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(SnippetsScreenTest, ALongBodyShowsTwoLinesInItsRowAndAtMostFourInTheEditorAndIsStoredWhole) {
  DictionaryStore store(root());
  // Saved unchanged from the editor, every character comes back: the no-break spaces
  // (addresses), the tab and the spaces at the ends included.
  const std::string fiveLines = "  第一行\u00A012 号\n第二行\n第三行\t\n第四行\n第五行 ";
  store.upsertSnippet(snippet("snip_AAAAAAAA", " 地址\u00A0", fiveLines));
  SnippetsScreen screen(store);
  screen.resize(640, 700);
  screen.show();
  QCoreApplication::processEvents();

  const int line = QFontMetrics(textFont(TextStyle::Caption)).lineSpacing();
  EXPECT_EQ(screen.list()->shownCaption(0), (QStringList{QStringLiteral("  第一行\u00A012 号"), QStringLiteral("第二行…")}));
  EXPECT_EQ(screen.list()->partRect(0, ListPart::caption).height(), 2 * line);
  EXPECT_EQ(rowFor(screen, "snip_AAAAAAAA")->caption.toStdString(), fiveLines);

  auto* body = child<QPlainTextEdit>(&screen, "bodyField");
  const int empty = body->height();
  body->setPlainText(QStringLiteral("一\n二\n三"));
  QCoreApplication::processEvents();
  const int bodyLine = body->height() - empty;  // grows by one line from the two-line minimum
  EXPECT_GE(bodyLine, body->fontMetrics().lineSpacing());
  screen.beginEdit("snip_AAAAAAAA");
  QCoreApplication::processEvents();
  EXPECT_EQ(body->height() - empty, 2 * bodyLine);  // five lines, clamped to four
  // The editor holds every line (short lines share a block, parted by line separators).
  EXPECT_EQ(child<LongTextEdit>(&screen, "bodyField")->typedText().toStdString(), fiveLines);
  EXPECT_EQ(body->document()->firstBlock().layout()->lineCount(), 5);
  child<QPushButton>(&screen, "saveSnippetButton")->click();
  EXPECT_EQ(stored(store)["snippets"][0]["body"], fiveLines);
  EXPECT_EQ(stored(store)["snippets"][0]["trigger"], " 地址\u00A0");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(SnippetsScreenTest, AMegabyteBodyShowsAShortExcerptInItsRowAndTooltipAndIsStoredWhole) {
  DictionaryStore store(root());
  std::string mega;
  while (mega.size() < (1u << 20)) mega += "北京市朝阳区建国路 88 号现代城 5 号楼 1201 室\n";
  store.upsertSnippet(snippet("snip_AAAAAAAA", "大段", mega));
  store.upsertSnippet(snippet("snip_BBBBBBBB", "一行", "此致敬礼"));
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  const DictionaryListRow* row = rowFor(screen, "snip_AAAAAAAA");
  ASSERT_NE(row, nullptr);
  EXPECT_LE(row->caption.size(), 801);
  EXPECT_TRUE(row->caption.endsWith(QStringLiteral("…")));
  EXPECT_LE(row->captionTip.size(), 302);
  EXPECT_TRUE(QString::fromStdString(mega).startsWith(row->captionTip.left(row->captionTip.size() - 2)));
  EXPECT_EQ(screen.list()->shownCaption(0).size(), 2);
  EXPECT_EQ(screen.list()->shownCaption(1), QStringList{QStringLiteral("此致敬礼")});
  // The tooltip over the body is the short excerpt.
  const QRect body = screen.list()->partRect(0, ListPart::caption);
  QHelpEvent help(QEvent::ToolTip, body.center(), screen.list()->viewport()->mapToGlobal(body.center()));
  QApplication::sendEvent(screen.list()->viewport(), &help);
  EXPECT_EQ(QToolTip::text(), row->captionTip);
  QToolTip::hideText();

  // Edited in the editor and saved, the body comes back whole.
  ASSERT_TRUE(clickRow(screen, "snip_AAAAAAAA", ListPart::edit));
  child<QLineEdit>(&screen, "triggerField")->setText(QStringLiteral("大段文字"));
  child<QPushButton>(&screen, "saveSnippetButton")->click();
  EXPECT_EQ(stored(store)["snippets"][0]["body"], mega);
  EXPECT_EQ(stored(store)["snippets"][0]["trigger"], "大段文字");
}

TEST_F(SnippetsScreenTest, APasteLongerThanTheTriggerFieldTakesIsCutAndTheFieldSaysSo) {
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  auto* trigger = child<QLineEdit>(&screen, "triggerField");
  QWidget* note = child<QWidget>(&screen, "triggerLimitNote");
  EXPECT_FALSE(note->isVisibleTo(&screen));
  trigger->insert(QString(SnippetsScreen::kTriggerFieldCapacity + 5000, QLatin1Char('a')));  // as a paste inserts
  EXPECT_EQ(trigger->text().size(), SnippetsScreen::kTriggerFieldCapacity);
  EXPECT_TRUE(note->isVisibleTo(&screen));
  const QString said = child<QLabel>(note, "noticeText")->text();
  EXPECT_TRUE(said.contains(QString::number(SnippetsScreen::kTriggerFieldCapacity))) << said.toStdString();
  trigger->backspace();
  EXPECT_FALSE(note->isVisibleTo(&screen));
  trigger->clear();
  trigger->insert(QStringLiteral("我的地址"));
  EXPECT_FALSE(note->isVisibleTo(&screen));
}

TEST_F(SnippetsScreenTest, TheBodyFieldScrollsOnlyPastFourLines) {
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  screen.resize(640, 700);
  screen.show();
  auto* body = child<QPlainTextEdit>(&screen, "bodyField");
  const std::pair<const char*, bool> cases[] = {
      {"一", false}, {"一\n二", false}, {"一\n二\n三", false}, {"一\n二\n三\n四", false}, {"一\n二\n三\n四\n五", true}};
  for (const auto& [text, scrolls] : cases) {
    SCOPED_TRACE(text);
    body->setPlainText(QString::fromUtf8(text));
    QCoreApplication::processEvents();
    EXPECT_EQ(body->verticalScrollBar()->maximum() > 0, scrolls);
    EXPECT_EQ(body->verticalScrollBar()->isVisible(), scrolls);
  }
}

// Where `block` starts in the field's text as typed.
int typedOffset(const QTextBlock& block) {
  int at = 0;
  for (QTextBlock b = block.document()->firstBlock(); b != block; b = b.next())
    at += b.length() - 1 + (LongTextEdit::continuesLine(b.next()) ? 0 : 1);
  return at;
}

TEST(LongTextEditTest, AMegabyteOnOneLineIsHeldInSoftPiecesThatNeverEnterTheText) {
  QString line;
  while (line.size() < 400000) line += QStringLiteral("北京市朝阳区建国路88号，mixed words 😀 ");
  const QString text = QStringLiteral("第一行\n") + line + QStringLiteral("\n\n末行\u00A0");
  // The clipboard's two sides, without the clipboard (which other tests share).
  struct Field : LongTextEdit {
    using LongTextEdit::createMimeDataFromSelection;
    using LongTextEdit::insertFromMimeData;
  } edit;
  edit.resize(400, 120);
  edit.show();
  edit.setTypedText(text);
  // Pieces of a few thousand characters: only those in sight are ever laid out.
  const QTextDocument* doc = edit.document();
  EXPECT_GT(doc->blockCount(), 400000 / LongTextEdit::kChunk);
  for (QTextBlock b = doc->firstBlock(); b.isValid(); b = b.next()) ASSERT_LE(b.length(), LongTextEdit::kChunk + 1);
  EXPECT_EQ(edit.typedText(), text);
  EXPECT_FALSE(edit.document()->isUndoAvailable());  // loading is no edit

  // A megabyte of short lines is a few hundred blocks, not a million.
  edit.setTypedText(QString(1 << 20, QLatin1Char('\n')));
  EXPECT_LT(doc->blockCount(), 1000);
  EXPECT_EQ(edit.typedText(), QString(1 << 20, QLatin1Char('\n')));
  edit.setTypedText(text);

  // Enter inside a piece is a real line break; undo takes it back.
  QTextCursor c(doc->findBlockByNumber(3));
  c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 5);
  ASSERT_TRUE(LongTextEdit::continuesLine(c.block()));
  const int at = typedOffset(c.block()) + 5;
  edit.setTextCursor(c);
  test::keyClick(&edit, Qt::Key_Return);
  QString want = text;
  want.insert(at, QLatin1Char('\n'));
  EXPECT_EQ(edit.typedText(), want);
  edit.undo();
  EXPECT_EQ(edit.typedText(), text);

  // Backspace at the start of a piece takes the character before it, Delete at the end
  // of one the character after it.
  c = QTextCursor(doc->findBlockByNumber(4));
  ASSERT_TRUE(LongTextEdit::continuesLine(c.block()));
  const int start = typedOffset(c.block());
  edit.setTextCursor(c);
  test::keyClick(&edit, Qt::Key_Backspace);
  want = text;
  want.remove(start - 1, 1);
  EXPECT_EQ(edit.typedText(), want);
  edit.undo();
  EXPECT_EQ(edit.typedText(), text);
  c = QTextCursor(doc->findBlockByNumber(4));
  c.movePosition(QTextCursor::EndOfBlock);
  const int end = typedOffset(c.block()) + int(c.block().text().size());
  edit.setTextCursor(c);
  test::keyClick(&edit, Qt::Key_Delete);
  want = text;
  want.remove(end, 1);
  EXPECT_EQ(edit.typedText(), want);
  edit.undo();

  // A selection across pieces removed and undone comes back without a break in it.
  c = QTextCursor(doc->findBlockByNumber(5));
  c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 10);
  c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 2);
  edit.setTextCursor(c);
  test::keyClick(&edit, Qt::Key_Delete);
  EXPECT_LT(edit.typedText().size(), text.size());
  edit.undo();
  EXPECT_EQ(edit.typedText(), text);

  // Copied, the pieces join; pasted, a long line is cut into pieces again and its line
  // breaks are real ones.
  c = QTextCursor(doc->findBlockByNumber(5));
  c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 10);
  c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 2);
  edit.setTextCursor(c);
  const std::unique_ptr<QMimeData> copied(edit.createMimeDataFromSelection());
  EXPECT_FALSE(copied->text().contains(QLatin1Char('\n')));
  EXPECT_GT(copied->text().size(), LongTextEdit::kChunk);
  EXPECT_TRUE(line.contains(copied->text()));
  edit.clear();
  QMimeData pasted;
  pasted.setText(text);
  edit.insertFromMimeData(&pasted);
  EXPECT_EQ(edit.typedText(), text);
  for (QTextBlock b = doc->firstBlock(); b.isValid(); b = b.next()) ASSERT_LE(b.length(), LongTextEdit::kChunk + 1);
}

TEST_F(SnippetsScreenTest, ASnippetDeletedByKeyOrBinComesBackWholeAndANewOneIsShown) {
  DictionaryStore store(root());
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    store.upsertSnippet(snippet("snip_" + std::string(8 - n.size(), '0') + n, "触发" + n, "内容 " + n, i % 3 == 0));
  }
  const DictionaryPayload original = store.payload();
  SnippetsScreen screen(store);
  test::showActiveAndShort(&screen);
  DictionaryListView* list = screen.list();
  list->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(clickRow(screen, "snip_00000002", ListPart::title));
  test::keyClick(list, Qt::Key_Space);  // the marked row's confirmation
  EXPECT_TRUE(store.payload().snippets[2].requireConfirm);
  test::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(store.payload().snippets.size(), 119u);
  EXPECT_EQ(screen.undoBar()->text(), QStringLiteral("已删除「触发2」"));
  test::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
  ASSERT_EQ(store.payload().snippets.size(), 120u);
  EXPECT_EQ(store.payload().snippets[2].id, "snip_00000002");
  EXPECT_TRUE(store.payload().snippets[2].requireConfirm);
  ASSERT_TRUE(clickRow(screen, "snip_00000000", ListPart::remove));
  child<QAbstractButton>(screen.undoBar(), "undoButton")->click();
  EXPECT_EQ(store.payload().snippets[0], original.snippets[0]);

  // Added at the end of the list: scrolled into sight and marked.
  const Editor editor(&screen);
  editor.trigger->setText(QStringLiteral("新的"));
  editor.body->setPlainText(QStringLiteral("新的内容"));
  editor.save->click();
  ASSERT_EQ(list->listModel()->rowCount(), 121);
  EXPECT_TRUE(list->rowInSight(120));
  EXPECT_EQ(list->currentIndex().row(), 120);
  EXPECT_EQ(list->flashedKey(), QString::fromStdString(store.payload().snippets.back().id));
}

TEST_F(SnippetsScreenTest, AChangeMeasuresOnlyTheRowsThatChanged) {
  DictionaryStore store(root());
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    store.upsertSnippet(snippet("snip_" + std::string(8 - n.size(), '0') + n, "触发" + n, "第一行 " + n + "\n第二行\n第三行"));
  }
  SnippetsScreen screen(store);
  test::showLaidOut(&screen);
  DictionaryListView* list = screen.list();
  EXPECT_GE(list->takeMeasuredRows(), 200);  // each once at the start
  screen.setRequireConfirm("snip_00000007", true);
  QCoreApplication::processEvents();
  EXPECT_LE(list->takeMeasuredRows(), 1);
  screen.deleteSnippet("snip_00000009");
  QCoreApplication::processEvents();
  EXPECT_EQ(list->takeMeasuredRows(), 0);
  screen.resize(700, 700);  // a new width measures every row again, once
  QCoreApplication::processEvents();
  EXPECT_EQ(list->takeMeasuredRows(), 199);
}

TEST_F(SnippetsScreenTest, AnUndecodableFileSetAsideIsNamedHereToo) {
  writeDictionary("[1,2");
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  const QString text = child<QLabel>(child<QWidget>(&screen, "dictionaryFileNotice"), "noticeText")->text();
  EXPECT_TRUE(text.contains(QFileInfo(store.unreadableFileKeptAside()).fileName())) << text.toStdString();
}

}  // namespace
}  // namespace tovrin::windows
