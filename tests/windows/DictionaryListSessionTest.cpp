// The hot-word and snippet lists on the real display: a real wheel (xdotool through the
// X server) turned over a long list scrolls the page around it, and a screen reader
// reads the lists over AT-SPI.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <string>

#include "stores/DictionaryStore.h"
#include "stores/JSONFileStore.h"
#include "support/AtspiReader.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"
#include "windows/DictionaryScreen.h"
#include "windows/DictionaryTabsFixture.h"
#include "windows/SharedViews.h"
#include "windows/SnippetsScreen.h"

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

TEST_F(DictionaryListSessionTest, ARealClickMarksTheRowTheKeysThenActOnAndCtrlZUndoes) {
  constexpr auto kBusy = std::chrono::seconds(20);  // a loaded machine answers late
  const DictionaryPayload payload = saveHotWords(40);
  DictionaryStore store(root());
  DictionaryScreen screen(store);
  screen.resize(640, 560);
  screen.show();
  ASSERT_TRUE(test::waitUntil([&] { return screen.windowHandle() && screen.windowHandle()->isExposed(); }, kBusy));
  const QString wid = QString::number(screen.winId());
  ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), wid}));
  DictionaryListView* list = screen.list();
  const QPoint at = list->viewport()->mapToGlobal(list->partRect(1, test::ListPart::title).center());
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
  ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
  // The click alone (no Tab) gives the list the focus and a visible mark on that row.
  ASSERT_TRUE(test::waitUntil([&] { return list->hasFocus() && list->currentIndex().row() == 1; }, kBusy));
  EXPECT_TRUE(test::waitUntil([&] { return test::markedRow(list) == 1; }, kBusy));
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down")}));
  ASSERT_TRUE(test::waitUntil([&] { return list->currentIndex().row() == 3; }, kBusy));
  EXPECT_TRUE(test::waitUntil([&] { return test::markedRow(list) == 3; }, kBusy));
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Delete")}));
  ASSERT_TRUE(test::waitUntil([&] { return store.payload().entries.size() == 39u; }, kBusy));
  EXPECT_EQ(std::find(store.payload().entries.begin(), store.payload().entries.end(), payload.entries[3]),
            store.payload().entries.end());
  EXPECT_TRUE(screen.undoBar()->isVisible());
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+z")}));
  ASSERT_TRUE(test::waitUntil([&] { return store.payload().entries.size() == 40u; }, kBusy));
  EXPECT_EQ(store.payload().entries, payload.entries);
}

// ---- Over AT-SPI. The tabs run in a second process of this binary with the
// accessibility bridge on (as under a screen reader); this one reads them as a reader does.

using test::AtspiRef;
using Ref = AtspiRef;
const QString kAction = QStringLiteral("org.a11y.atspi.Action");

struct ActionInfo {
  QString name, description, keys;
};

// A reader of the tabs: their actions, and objects found by name.
class Reader : public test::AtspiBus {
 public:
  using AtspiBus::AtspiBus;

  QList<ActionInfo> actions(const Ref& of) {
    QList<ActionInfo> out;
    const QDBusMessage reply = call(of, kAction, QStringLiteral("GetActions"));
    if (reply.type() != QDBusMessage::ReplyMessage) return out;
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      ActionInfo a;
      arg.beginStructure();
      arg >> a.name >> a.description >> a.keys;
      arg.endStructure();
      out << a;
    }
    arg.endArray();
    return out;
  }
  bool doAction(const Ref& of, const QString& wanted) {
    const QList<ActionInfo> list = actions(of);
    for (int i = 0; i < list.size(); ++i)
      if (list[i].name == wanted) return call(of, kAction, QStringLiteral("DoAction"), {i}).arguments().value(0).toBool();
    return false;
  }
  // The first object under `root` named `wanted`, breadth first (a list's rows are not searched).
  std::optional<Ref> find(const Ref& root, const QString& wanted) {
    QList<Ref> level{root};
    for (int depth = 0; depth < 24 && !level.isEmpty(); ++depth) {
      QList<Ref> next;
      for (const Ref& r : level) {
        if (name(r) == wanted) return r;
        if (roleName(r) != QLatin1String("list")) next << children(r);
      }
      level = next;
    }
    return std::nullopt;
  }
};

// The second process: both tabs over the dictionary in TOVRIN_A11Y_SERVE until "done" appears there.
TOVRIN_CHILD_ROLE(DictionaryTabsForAReader) {
  const QString dir = qEnvironmentVariable("TOVRIN_A11Y_SERVE");
  ASSERT_FALSE(dir.isEmpty());
  DictionaryStore store(dir);
  DictionaryScreen words(store);
  words.setWindowTitle(QStringLiteral("热词"));
  words.resize(640, 600);
  words.show();
  SnippetsScreen snippets(store);
  snippets.setWindowTitle(QStringLiteral("映射"));
  snippets.resize(640, 600);
  snippets.show();
  EXPECT_TRUE(test::waitUntil([&] { return QFile::exists(dir + QStringLiteral("/done")); }, std::chrono::seconds(170)));
  store.waitForWrites();
}

TEST_F(DictionaryListSessionTest, AScreenReaderListsAndRunsEachRowsActions) {
  std::string body(800, 'x');
  writeDictionary(QByteArray::fromStdString(R"({"entries":[
      {"id":"11111111-1111-4111-8111-111111111111","canonical":"通义","aliases":["同义","tongyi"],
       "pinned":false,"autoLearned":true,"hitCount":9},
      {"id":"22222222-2222-4222-8222-222222222222","canonical":"Qwen","aliases":[],"pinned":true,"autoLearned":false,"hitCount":0}],
      "replacements":[],"learnCandidates":[],"snippets":[
      {"id":"snip_AAAAAAAA","trigger":"长段","body":")" + body + R"(","requireConfirm":false,"enabled":true}]})"));
  const QString address = test::accessibilityBus();
  ASSERT_FALSE(address.isEmpty()) << "no org.a11y.Bus on the session bus (at-spi2-core)";
  QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("a11y-dictionary"));
  struct Finish {
    QString done;
    QProcess* child;
    ~Finish() {
      QFile f(done);
      (void)f.open(QIODevice::WriteOnly);
      f.close();
      if (!child->waitForFinished(30000)) child->kill();
      QDBusConnection::disconnectFromBus(QStringLiteral("a11y-dictionary"));
    }
  };
  ASSERT_TRUE(bus.isConnected());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  env.insert(QStringLiteral("TOVRIN_A11Y_SERVE"), root());
  // The reader finds the tabs by the pid of the process that draws them: no reaper
  // process in front of it (the role dies with this test all the same).
  env.insert(QStringLiteral("TOVRIN_TEST_NO_REAPER"), QStringLiteral("1"));
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  test::startChildRole(child, "DictionaryTabsForAReader", env);
  ASSERT_TRUE(child.waitForStarted());
  Finish finish{root() + QStringLiteral("/done"), &child};
  Reader reader(bus);

  std::optional<Ref> app;
  ASSERT_TRUE(test::waitUntil([&] { return (app = reader.app(child.processId())).has_value(); }, std::chrono::seconds(30)))
      << "the tabs did not join the AT-SPI registry";
  std::optional<Ref> words;
  ASSERT_TRUE(test::waitUntil([&] { return (words = reader.find(*app, QStringLiteral("已收录的热词"))).has_value(); },
                              std::chrono::seconds(30)))
      << "no list named 已收录的热词";
  EXPECT_EQ(reader.roleName(*words), QStringLiteral("list"));
  EXPECT_TRUE(reader.property(*words, QStringLiteral("Description")).contains(QStringLiteral("Delete")));
  const QList<Ref> rows = reader.children(*words);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(reader.name(rows[0]), QStringLiteral("通义，别名：同义、tongyi（自动学习）"));
  QStringList names;
  for (const ActionInfo& a : reader.actions(rows[1])) names << a.name + QLatin1Char('/') + a.keys;
  EXPECT_EQ(names, (QStringList{QStringLiteral("编辑/Return"), QStringLiteral("删除/Delete")}));
  // 编辑 opens the row in the editor, which the reader then finds.
  ASSERT_TRUE(reader.doAction(rows[1], QStringLiteral("编辑")));
  EXPECT_TRUE(test::waitUntil([&] { return reader.find(*app, QStringLiteral("正在编辑「Qwen」")).has_value(); },
                              std::chrono::seconds(20)));

  std::optional<Ref> snippets = reader.find(*app, QStringLiteral("已保存的映射"));
  ASSERT_TRUE(snippets.has_value());
  const QList<Ref> snippetRows = reader.children(*snippets);
  ASSERT_EQ(snippetRows.size(), 1);
  const QString spoken = reader.name(snippetRows[0]);
  EXPECT_TRUE(spoken.startsWith(QStringLiteral("「长段」，xxx"))) << spoken.toStdString();
  EXPECT_LT(spoken.size(), 60);  // not the 800 characters of the body
  names.clear();
  for (const ActionInfo& a : reader.actions(snippetRows[0])) names << a.name;
  EXPECT_EQ(names, (QStringList{QStringLiteral("编辑"), QStringLiteral("删除"), QStringLiteral("插入前确认")}));
  EXPECT_FALSE(reader.states(snippetRows[0]) & (quint64(1) << test::kAtspiChecked));
  ASSERT_TRUE(reader.doAction(snippetRows[0], QStringLiteral("插入前确认")));
  EXPECT_TRUE(test::waitUntil([&] { return (reader.states(snippetRows[0]) & (quint64(1) << test::kAtspiChecked)) != 0; },
                              std::chrono::seconds(20)));
  EXPECT_TRUE(test::waitUntil([&] { return test::readJson(file())["snippets"][0]["requireConfirm"] == true; },
                              std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tovrin::windows
