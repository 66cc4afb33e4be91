// The menu as a screen reader reads it over AT-SPI. A reader keeps what it has read of
// an object and afterwards updates it only from the events the app sends: a state event
// sets the state, and a name event gives the new name as its value (a reader that keeps
// names takes it from there; an event that carries anything else leaves it the name it
// read first). So a menu changed in place must announce each change with its new text,
// whether the menu is open or closed, or the reader goes on reading the rows it saw
// first. The reader here does the same with the real `tovrin` in the session without a
// tray: it opens the menu from the window standing in for the tray, reads its rows once,
// and from then on only follows events, while the keymap, the last outcome and the
// waiting count change the rows under it.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QHash>
#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "shell/TovrinRunFixture.h"
#include "stores/RescueStore.h"
#include "support/AtspiReader.h"
#include "support/TestSupport.h"

// Readable rows in failure messages.
static void PrintTo(const QStringList& rows, std::ostream* os) { *os << rows.join(" | ").toStdString(); }

using namespace std::chrono_literals;
using tovrin::RescueStore;
using tovrin::test::LoopbackServices;
using tovrin::test::TovrinRun;
using tovrin::test::waitUntil;

namespace {

constexpr int kSensitive = tovrin::test::kAtspiSensitive;
constexpr int kShowing = tovrin::test::kAtspiShowing;

const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kEvents = QStringLiteral("org.a11y.atspi.Event.Object");

bool setxkbmap(const QStringList& args) { return QProcess::execute(QStringLiteral("setxkbmap"), args) == 0; }

using Ref = tovrin::test::AtspiRef;

// A screen reader's view of one app over the accessibility bus.
class Reader : public QObject, public tovrin::test::AtspiBus {
  Q_OBJECT
 public:
  using AtspiBus::children;  // not QObject's

  explicit Reader(QDBusConnection bus) : AtspiBus(bus), bus_(bus) {
    for (const char* signal : {"StateChanged", "PropertyChange"})
      bus_.connect(QString(), QString(), kEvents, signal, this, SLOT(onEvent(QDBusMessage)));
  }

  // Asks the apps for the events a reader needs (an app sends only the events someone
  // registered for).
  bool listen() {
    for (const char* event : {"object:state-changed", "object:property-change:accessible-name", "object:children-changed"}) {
      QDBusMessage m = QDBusMessage::createMethodCall(kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent");
      m << QString::fromLatin1(event) << QStringList() << QString();
      if (bus_.call(m).type() != QDBusMessage::ReplyMessage) return false;
    }
    return true;
  }

  bool press(const Ref& of) {
    const QDBusMessage reply = call(of, QStringLiteral("org.a11y.atspi.Action"), "DoAction", {0});
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
  }

  // The first object under `root` named `wanted`, depth first.
  std::optional<Ref> find(const Ref& root, const QString& wanted, int depth = 6) {
    if (name(root) == wanted) return root;
    if (depth == 0) return std::nullopt;
    for (const Ref& c : children(root))
      if (auto hit = find(c, wanted, depth - 1)) return hit;
    return std::nullopt;
  }

  // What the reader keeps of one object.
  struct Kept {
    QString role;
    QString name;
    quint64 states = 0;
  };

  // Reads the menu's rows once and keeps them.
  void keep(const Ref& menu) {
    menu_ = menu;
    rows_ = children(menu);
    for (const Ref& r : rows_) kept_[r.path] = {roleName(r), name(r), states(r)};
  }

  // The shown rows, as kept (updated by events only) or as the app says now:
  // "---" for a divider, "(text)" for a row that cannot be chosen.
  QStringList keptRows() const { return rowsOf([&](const Ref& r) { return kept_.value(r.path); }); }
  QStringList liveRows() {
    return rowsOf([&](const Ref& r) { return Kept{roleName(r), name(r), states(r)}; });
  }
  const QList<Ref>& rows() const { return rows_; }
  // Paths that showed (`showing` 1) since the last call.
  QStringList shownSince() { return std::exchange(shown_, {}); }
  int events = 0;
  int namesWithoutText = 0;  // name events of kept rows that did not carry the name

 public slots:
  void onEvent(const QDBusMessage& m) {
    ++events;
    const QString detail = m.arguments().value(0).toString();
    const int value = m.arguments().value(1).toInt();
    if (m.member() == QLatin1String("StateChanged") && detail == QLatin1String("showing") && value == 1)
      shown_ << m.path();
    auto it = kept_.find(m.path());
    if (it == kept_.end()) return;
    if (m.member() == QLatin1String("PropertyChange") && detail == QLatin1String("accessible-name")) {
      // The new name is the event's value; an event that carries something else (a
      // reference to the object) leaves the reader with the name it had.
      const QVariant value = m.arguments().value(3).value<QDBusVariant>().variant();
      if (value.typeId() == QMetaType::QString) it->name = value.toString();
      else ++namesWithoutText;
    } else if (m.member() == QLatin1String("StateChanged")) {
      static const QHash<QString, int> bits{{"sensitive", kSensitive}, {"showing", kShowing}};
      if (!bits.contains(detail)) return;
      const quint64 bit = quint64(1) << bits.value(detail);
      it->states = value ? (it->states | bit) : (it->states & ~bit);
    }
  }

 private:
  template <typename Read>
  QStringList rowsOf(Read read) const {
    QStringList out;
    for (const Ref& r : rows_) {
      const Kept k = read(r);
      if (!(k.states & (quint64(1) << kShowing))) continue;
      if (k.role == QLatin1String("separator")) out << "---";
      else out << ((k.states & (quint64(1) << kSensitive)) ? k.name : "(" + k.name + ")");
    }
    return out;
  }

  QDBusConnection bus_;
  Ref menu_;
  QList<Ref> rows_;
  QHash<QString, Kept> kept_;
  QStringList shown_;
};

using tovrin::test::accessibilityBus;

}  // namespace

namespace {

// The app with a screen reader on, its menu opened from the window standing in for the
// tray and read once by the reader, which from then on follows events only.
struct ReadMenu {
  struct Restore {
    ~Restore() {
      setxkbmap({"-layout", "us", "-option", ""});
      qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
      QDBusConnection::disconnectFromBus("a11y");
    }
  } restore;
  std::unique_ptr<Reader> reader;
  LoopbackServices services;
  TovrinRun app{services};
  std::optional<Ref> root;

  // Starts the app (`beforeLaunch` may add to its files), opens the menu and keeps its rows.
  void open(const std::function<void()>& beforeLaunch = {}) {
    const QString address = accessibilityBus();
    ASSERT_FALSE(address.isEmpty()) << "no org.a11y.Bus on the session bus (at-spi2-core)";
    QDBusConnection bus = QDBusConnection::connectToBus(address, "a11y");
    ASSERT_TRUE(bus.isConnected());
    reader = std::make_unique<Reader>(bus);
    ASSERT_TRUE(reader->listen()) << "the AT-SPI registry took no event listener";

    // As with a screen reader on: the app's accessibility bridge comes up at launch.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    if (beforeLaunch) beforeLaunch();
    ASSERT_TRUE(app.launch());
    ASSERT_TRUE(app.waitForLog("菜单小窗口已显示")) << "the session has no tray: the window stands in";

    ASSERT_TRUE(waitUntil([&] { return (root = reader->app(app.pid())).has_value(); }, 20s))
        << "the app did not join the AT-SPI registry";
    const std::optional<Ref> menu = show();
    ASSERT_TRUE(menu.has_value()) << "the menu (or its 菜单 button) never showed over AT-SPI";
    reader->keep(*menu);
  }

  // Opens the menu as a reader's user opens it; the menu announces itself as it shows.
  std::optional<Ref> show() {
    std::optional<Ref> button;
    if (!waitUntil([&] { return (button = reader->find(*root, "菜单")).has_value(); }, 20s)) return std::nullopt;
    reader->shownSince();
    if (!reader->press(*button)) return std::nullopt;
    std::optional<Ref> menu;
    waitUntil(
        [&] {
          for (const QString& path : reader->shownSince()) {
            const Ref r{root->service, path};
            if (reader->roleName(r).contains("menu") && reader->find(r, "退出 Tovrin", 1)) menu = r;
          }
          return menu.has_value();
        },
        20s);
    return menu;
  }

  // Each change reaches the kept rows through events alone, and they end as the app's own.
  bool follows(const std::function<bool(const QStringList&)>& expected) {
    const bool ok =
        waitUntil([&] { return expected(reader->keptRows()) && reader->keptRows() == reader->liveRows(); }, 15s);
    std::printf("kept: %s\nlive: %s\n", qPrintable(reader->keptRows().join(" | ")),
                qPrintable(reader->liveRows().join(" | ")));
    return ok;
  }

  std::optional<Ref> row(const QString& name) {
    for (const Ref& r : reader->rows())
      if (reader->name(r) == name) return r;
    return std::nullopt;
  }
};

}  // namespace

TEST(MenuAccessibilitySession, AScreenReaderFollowsTheMenuAsItsRowsChangeInPlace) {
  ReadMenu m;
  m.app.prepare(true);
  m.open();
  if (HasFatalFailure()) return;
  Reader& reader = *m.reader;
  const QStringList idle{"(就绪 — 按住右 Alt 说话)", "(上次：—)", "---", "粘贴上一条", "听写历史…", "设置…", "---",
                         "退出 Tovrin"};
  ASSERT_EQ(reader.keptRows(), idle);

  // A row shows: the AltGr warning under the status line, enabled since it asks to act.
  ASSERT_TRUE(setxkbmap({"-layout", "de"}));
  EXPECT_TRUE(m.follows([](const QStringList& rows) { return rows.value(1).startsWith("右 Alt 是当前键盘布局的 AltGr"); }))
      << "the warning row's appearance did not reach the reader";

  // A row's text changes: paste again with nothing dictated says so in the outcome row.
  const std::optional<Ref> paste = m.row("粘贴上一条");
  ASSERT_TRUE(paste.has_value());
  ASSERT_TRUE(reader.press(*paste));
  EXPECT_TRUE(m.follows([](const QStringList& rows) { return rows.contains("(上次：没有可粘贴的历史)"); }))
      << "the outcome row's new text did not reach the reader";

  // A row hides again.
  ASSERT_TRUE(setxkbmap({"-layout", "us"}));
  QStringList after = idle;
  after[1] = "(上次：没有可粘贴的历史)";
  EXPECT_TRUE(m.follows([&](const QStringList& rows) { return rows == after; }))
      << "the warning row's leaving did not reach the reader";
  std::printf("events read: %d\n", reader.events);
  EXPECT_EQ(m.app.terminate(), 0);
}

// Three kept recordings, retried one by one from the menu: the retry row's waiting count
// that the reader hears goes down with each delivered retry, as it does on the screen.
// The first retry is picked with the keyboard, which closes the menu: the count changes
// while the menu is closed, and the reader hears it when the menu opens again. The second
// is pressed over AT-SPI with the menu open.
TEST(MenuAccessibilitySession, TheRetryRowsWaitingCountReachesTheReaderAfterEachRetry) {
  ReadMenu m;
  m.services.oneShotTranscript = QStringLiteral("测试一二三");
  m.services.cleaned = QStringLiteral("测试一二三。");
  m.app.prepare(/*streaming=*/false);
  m.open([&] {
    RescueStore kept(m.app.dataRoot());
    QByteArray tone(32000, Qt::Uninitialized);  // a second of a 440 Hz tone
    auto* samples = reinterpret_cast<qint16*>(tone.data());
    for (int i = 0; i < 16000; ++i) samples[i] = qint16(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.save(tone));
  });
  if (HasFatalFailure()) return;
  auto retryRow = [](int waiting) { return QStringLiteral("重试上一条听写（%1 条待处理）").arg(waiting); };
  ASSERT_TRUE(m.follows([&](const QStringList& rows) { return rows.contains(retryRow(3)); }));
  // Read afresh, open or closed: the row takes a press once the retry before it has ended.
  auto enabledRow = [&](const QString& name) -> std::optional<Ref> {
    for (const Ref& r : m.reader->rows())
      if (m.reader->name(r) == name && (m.reader->states(r) & (quint64(1) << kSensitive))) return r;
    return std::nullopt;
  };

  // Picked as a keyboard user picks it (the row above "退出 Tovrin"): the menu closes.
  {
    const auto from = m.app.logSize();
    ASSERT_TRUE(tovrin::test::pickFromMenu(m.app.pid(), 1));
    ASSERT_TRUE(m.app.waitForLog(QStringLiteral("重试成功"), 30s, from));
    ASSERT_TRUE(waitUntil([&] { return !tovrin::test::menuReady(m.app.pid()); }, 10s)) << "the menu stayed open";
    ASSERT_TRUE(waitUntil([&] { return enabledRow(retryRow(2)).has_value(); }, 30s));
    ASSERT_TRUE(m.show().has_value()) << "the menu did not open again";
    EXPECT_TRUE(m.follows([&](const QStringList& rows) { return rows.contains(retryRow(2)); }))
        << "the reader did not hear the count go down to 2 while the menu was closed";
  }
  {
    const auto from = m.app.logSize();
    std::optional<Ref> row;
    ASSERT_TRUE(waitUntil([&] { return (row = enabledRow(retryRow(2))).has_value(); }, 30s));
    ASSERT_TRUE(m.reader->press(*row));
    ASSERT_TRUE(m.app.waitForLog(QStringLiteral("重试成功"), 30s, from));
    EXPECT_TRUE(m.follows([&](const QStringList& rows) { return rows.contains(retryRow(1)); }))
        << "the reader did not hear the count go down to 1";
  }
  EXPECT_EQ(m.reader->namesWithoutText, 0) << "name events that did not carry the new name";
  EXPECT_EQ(m.services.oneShotRequests().size(), 2);
  EXPECT_EQ(m.app.terminate(), 0);
}

#include "MenuAccessibilitySessionTest.moc"
