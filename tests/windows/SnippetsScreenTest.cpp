#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QToolTip>
#include <QApplication>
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
  EXPECT_EQ(body->document()->blockCount(), 5);  // the editor holds every line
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

TEST_F(SnippetsScreenTest, AnUndecodableFileSetAsideIsNamedHereToo) {
  writeDictionary("[1,2");
  DictionaryStore store(root());
  SnippetsScreen screen(store);
  const QString text = child<QLabel>(child<QWidget>(&screen, "dictionaryFileNotice"), "noticeText")->text();
  EXPECT_TRUE(text.contains(QFileInfo(store.unreadableFileKeptAside()).fileName())) << text.toStdString();
}

}  // namespace
}  // namespace tovrin::windows
