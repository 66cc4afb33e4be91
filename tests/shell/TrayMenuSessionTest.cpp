// The tray menu as a StatusNotifier host sees it: the real `tovrin` next to a real host
// (xfce4-panel), its menu read and driven over DBusMenu on the session bus the way a
// host does it when the user opens it (AboutToShow, then GetLayout) and clicks a row
// (Event "clicked"). Some hosts (LXQt's, Plasma's) close a menu whose layout changes
// while it opens, so opening must change nothing.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QHash>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/ToolRunnerFixture.h"
#include "platform/X11TrayColors.h"
#include "shell/TovrinRunFixture.h"
#include "stores/RescueStore.h"
#include "support/TestSupport.h"

// Readable texts in failure messages.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace std::chrono_literals;
using tovrin::test::LoopbackServices;
using tovrin::test::runTool;
using tovrin::test::spin;
using tovrin::test::StatusNotifierHost;
using tovrin::test::TovrinRun;
using tovrin::test::waitUntil;
using tovrin::test::windowNamed;

namespace {

const QString kDBusMenu = QStringLiteral("com.canonical.dbusmenu");

// One entry of a GetLayout answer: (id, properties, children).
struct LayoutItem {
  int id = 0;
  QVariantMap properties;
  QList<LayoutItem> children;

  bool visible() const { return properties.value("visible", true).toBool(); }
  bool separator() const { return properties.value("type").toString() == "separator"; }
  bool enabled() const { return properties.value("enabled", true).toBool(); }
  QString label() const { return properties.value("label").toString(); }
};

void read(const QDBusArgument& arg, LayoutItem& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    LayoutItem c;
    read(child.variant().value<QDBusArgument>(), c);
    item.children << c;
  }
  arg.endArray();
  arg.endStructure();
}

// The app's menu over the bus, found through the host's watcher, with the signals it
// sends counted.
class ExportedMenu : public QObject {
  Q_OBJECT
 public:
  int layoutUpdates = 0;
  int propertyUpdates = 0;

  // The item that the process `pid` registered with the watcher; false when none did.
  bool find(qint64 pid) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierWatcher") << QString("RegisteredStatusNotifierItems");
    const QDBusMessage reply = bus.call(get);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    const QStringList items = reply.arguments().value(0).value<QDBusVariant>().variant().toStringList();
    for (const QString& entry : items) {
      // "service/path", or a bare service name with the usual path.
      const qsizetype slash = entry.indexOf('/');
      const QString name = slash < 0 ? entry : entry.left(slash);
      const QString itemPath = slash < 0 ? QStringLiteral("/StatusNotifierItem") : entry.mid(slash);
      const auto owner = bus.interface()->serviceOwner(name);
      if (!owner.isValid() || bus.interface()->servicePid(owner.value()).value() != uint(pid)) continue;
      QDBusMessage menu =
          QDBusMessage::createMethodCall(name, itemPath, "org.freedesktop.DBus.Properties", "Get");
      menu << QString("org.kde.StatusNotifierItem") << QString("Menu");
      const QDBusMessage answer = bus.call(menu);
      if (answer.type() != QDBusMessage::ReplyMessage) continue;
      service_ = owner.value();
      path_ = answer.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
      bus.connect(service_, path_, kDBusMenu, "LayoutUpdated", this, SLOT(onLayoutUpdated()));
      bus.connect(service_, path_, kDBusMenu, "ItemsPropertiesUpdated", this,
                  SLOT(onPropertiesUpdated(QDBusMessage)));
      return !path_.isEmpty();
    }
    return false;
  }

  QDBusMessage call(const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(service_, path_, kDBusMenu, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m);
  }

  // What a host does when the user opens the menu.
  LayoutItem open() {
    call("AboutToShow", {0});
    const QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
    LayoutItem root;
    if (reply.type() == QDBusMessage::ReplyMessage) read(reply.arguments().value(1).value<QDBusArgument>(), root);
    return root;
  }

  // A row clicked, as a host reports it.
  bool click(int id) {
    const QDBusMessage reply =
        call("Event", {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), uint(QDateTime::currentSecsSinceEpoch())});
    return reply.type() == QDBusMessage::ReplyMessage;
  }

  // Lets every signal the app sent so far arrive: a call answered after them.
  void drain() {
    call("GetLayout", {0, 0, QStringList()});
    spin(300ms);
  }

 public slots:
  void onLayoutUpdated() { ++layoutUpdates; }
  void onPropertiesUpdated(const QDBusMessage& m) {
    ++propertyUpdates;
    // As a host applies them: the labels the signal carries replace the ones it showed.
    const QDBusArgument updated = m.arguments().value(0).value<QDBusArgument>();
    updated.beginArray();
    while (!updated.atEnd()) {
      int id = 0;
      QVariantMap properties;
      updated.beginStructure();
      updated >> id >> properties;
      updated.endStructure();
      if (properties.contains("label")) labels[id] = properties.value("label").toString();
    }
    updated.endArray();
  }

 public:
  // The labels hosts were told of in place since the menu was found, by row.
  QHash<int, QString> labels;

 private:
  QString service_;
  QString path_;
};

// The shown rows as MenuContentTest writes them: "---", "(text)" for a disabled row.
QStringList rowsOf(const LayoutItem& root) {
  QStringList out;
  for (const LayoutItem& c : root.children) {
    if (!c.visible()) continue;
    if (c.separator()) out << "---";
    else out << (c.enabled() ? c.label() : "(" + c.label() + ")");
  }
  return out;
}

int idOf(const LayoutItem& root, const QString& label) {
  for (const LayoutItem& c : root.children)
    if (c.visible() && c.label() == label) return c.id;
  return -1;
}

}  // namespace

TEST(TrayMenuSession, AStatusNotifierHostOpensTheMenuAndItsRowsWork) {
  StatusNotifierHost host;
  ASSERT_TRUE(host.waitUntilReady()) << "xfce4-panel's StatusNotifier watcher did not come up";
  LoopbackServices services;
  TovrinRun app(services);
  app.prepare(true);
  ASSERT_TRUE(app.launch());

  ExportedMenu menu;
  ASSERT_TRUE(waitUntil([&] { return menu.find(app.pid()); }, 20s))
      << "the app registered no item with org.kde.StatusNotifierWatcher";
  menu.drain();
  const int settledLayouts = menu.layoutUpdates, settledProperties = menu.propertyUpdates;

  // Opening: every row of the present state, dividers never two together, and nothing
  // changes under the host.
  const QStringList idle{"(就绪 — 按住右 Alt 说话)", "(上次：—)", "---", "粘贴上一条", "听写历史…", "设置…", "---",
                         "退出 Tovrin"};
  LayoutItem layout = menu.open();
  EXPECT_EQ(rowsOf(layout), idle);
  menu.drain();
  EXPECT_EQ(menu.layoutUpdates, settledLayouts) << "LayoutUpdated while the menu opened";
  EXPECT_EQ(menu.propertyUpdates, settledProperties) << "rows changed while the menu opened";

  // A row whose state changes is brought up to date in place: pasting with no history
  // tells so in the last-outcome row, without a new layout.
  ASSERT_TRUE(menu.click(idOf(layout, "粘贴上一条")));
  ASSERT_TRUE(waitUntil([&] { return rowsOf(menu.open()).value(1) == "(上次：没有可粘贴的历史)"; }, 10s))
      << rowsOf(menu.open()).join(" | ").toStdString();
  menu.drain();
  EXPECT_EQ(menu.layoutUpdates, settledLayouts);
  EXPECT_GT(menu.propertyUpdates, settledProperties);
  const int changed = menu.propertyUpdates;
  const LayoutItem again = menu.open();
  menu.drain();
  EXPECT_EQ(menu.propertyUpdates, changed);
  auto ids = [](const LayoutItem& root) {
    QList<int> out;
    for (const LayoutItem& c : root.children) out << c.id;
    return out;
  };
  EXPECT_EQ(ids(again), ids(layout)) << "rows were made anew";

  // The rows run their actions.
  ASSERT_TRUE(menu.click(idOf(layout, "设置…")));
  EXPECT_TRUE(windowNamed("Tovrin 设置")) << "settings did not open";
  ASSERT_TRUE(menu.click(idOf(layout, "退出 Tovrin")));
  EXPECT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 15s)) << "quit did not quit";
  EXPECT_EQ(app.terminate(), 0);
}

// Three kept recordings retried one by one from the host's menu: the host, which
// applies the changes it is told of, shows the retry row's waiting count going down.
TEST(TrayMenuSession, TheRetryRowsWaitingCountReachesTheHostAfterEachRetry) {
  StatusNotifierHost host;
  ASSERT_TRUE(host.waitUntilReady());
  LoopbackServices services;
  services.oneShotTranscript = QStringLiteral("测试一二三");
  services.cleaned = QStringLiteral("测试一二三。");
  TovrinRun app(services);
  app.prepare(/*streaming=*/false);
  {
    tovrin::RescueStore kept(app.dataRoot());
    QByteArray tone(32000, Qt::Uninitialized);  // a second of a 440 Hz tone
    auto* samples = reinterpret_cast<qint16*>(tone.data());
    for (int i = 0; i < 16000; ++i) samples[i] = qint16(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.save(tone));
  }
  ASSERT_TRUE(app.launch());
  ExportedMenu menu;
  ASSERT_TRUE(waitUntil([&] { return menu.find(app.pid()); }, 20s));
  auto retryRow = [](int waiting) { return QStringLiteral("重试上一条听写（%1 条待处理）").arg(waiting); };
  LayoutItem layout;
  ASSERT_TRUE(waitUntil([&] { return idOf(layout = menu.open(), retryRow(3)) >= 0; }, 10s))
      << rowsOf(layout).join(" | ").toStdString();
  const int id = idOf(layout, retryRow(3));
  for (const int left : {2, 1}) {
    SCOPED_TRACE(left);
    const auto from = app.logSize();
    ASSERT_TRUE(menu.click(id));
    ASSERT_TRUE(app.waitForLog(QStringLiteral("重试成功"), 30s, from));
    EXPECT_TRUE(waitUntil([&] { return menu.labels.value(id) == retryRow(left); }, 10s))
        << "the host was told " << menu.labels.value(id).toStdString();
    EXPECT_EQ(rowsOf(menu.open()), rowsOf(menu.open())) << "opening changes nothing";
    EXPECT_EQ(idOf(menu.open(), retryRow(left)), id) << "the same row, brought up to date";
    // The next retry is taken once this one has ended (the row is enabled again).
    ASSERT_TRUE(waitUntil([&] {
      for (const LayoutItem& c : menu.open().children)
        if (c.id == id) return c.enabled();
      return false;
    }, 10s));
  }
  EXPECT_EQ(services.oneShotRequests().size(), 2);
  EXPECT_EQ(app.terminate(), 0);
}

// The AltGr warning asks the user to act: the host gets it as an enabled row with the
// warning symbol, and choosing it opens the settings.
TEST(TrayMenuSession, TheAltGrWarningReachesTheHostAsARowThatOpensTheSettings) {
  struct UsKeymapAfterwards {
    ~UsKeymapAfterwards() { runTool("setxkbmap", {"-layout", "us", "-option", ""}); }
  } restore;
  ASSERT_EQ(runTool("setxkbmap", {"-layout", "de"}).exitCode, 0);
  StatusNotifierHost host;
  ASSERT_TRUE(host.waitUntilReady());
  LoopbackServices services;
  TovrinRun app(services);
  app.prepare(true);
  ASSERT_TRUE(app.launch());
  ExportedMenu menu;
  ASSERT_TRUE(waitUntil([&] { return menu.find(app.pid()); }, 20s));
  LayoutItem layout;
  ASSERT_TRUE(waitUntil([&] { return rowsOf(layout = menu.open()).value(1).startsWith("右 Alt 是当前键盘布局的 AltGr"); }, 10s))
      << rowsOf(menu.open()).join(" | ").toStdString();
  const QString warning = rowsOf(layout).value(1);
  const int id = idOf(layout, warning);
  for (const LayoutItem& c : layout.children) {
    if (c.id != id) continue;
    EXPECT_FALSE(c.properties.value("icon-data").toByteArray().isEmpty() &&
                 c.properties.value("icon-name").toString().isEmpty())
        << "no warning symbol";
  }
  ASSERT_TRUE(menu.click(id));
  EXPECT_TRUE(windowNamed("Tovrin 设置")) << "the warning row did not open the settings";
  EXPECT_EQ(app.terminate(), 0);
}

// The mark follows the colours an XEmbed tray tells: xfce4-panel's systray tells the
// foreground of its style, light on its default dark panel. The panel announces once,
// when its tray starts, and never again: on a loaded machine its tray may start before
// the panel has applied its dark style and then tells the light style's foreground for
// its whole life (xfce4-panel's own race). Either is a colour the tray really told; what
// is ours is reading it whole, so the test takes either of the two and says which.
TEST(TrayMenuSession, XfcesTrayTellsTheColoursTheMarkFollows) {
  tovrin::platform::X11TrayColors colours;
  StatusNotifierHost host;
  ASSERT_TRUE(host.waitUntilReady());
  ASSERT_TRUE(waitUntil([&] { return colours.current().has_value(); }, 20s)) << "no _NET_SYSTEM_TRAY_COLORS seen";
  // Generous (30 s): the dark style's announcement usually follows at once.
  waitUntil([&] { return colours.current() && colours.current()->foreground.lightnessF() > 0.5; }, 30s);
  const QColor fg = colours.current()->foreground;
  std::printf("xfce4-panel's tray foreground: %s\n", qPrintable(fg.name()));
  // Adwaita's foregrounds: #eeeeec on the dark panel, #2e3436 on the light style.
  EXPECT_TRUE(fg == QColor(0xee, 0xee, 0xec) || fg == QColor(0x2e, 0x34, 0x36)) << qPrintable(fg.name());
}

#include "TrayMenuSessionTest.moc"
