// The X11 selection, window and grab services against a real X server and real
// foreign clients (Qt's own clipboard connection, xclip).
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <gtest/gtest.h>

#include "ForeignClientFixture.h"
#include "ToolRunnerFixture.h"
#include "platform/QtSoundPlayer.h"
#include "platform/X11Clipboard.h"
#include "platform/X11PrimarySelection.h"
#include "platform/X11SecureInputProbe.h"
#include "platform/X11WindowSystem.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::platform::PasteboardSnapshot;
using tovrin::platform::X11Clipboard;
using tovrin::test::runTask;
using tovrin::test::waitUntil;
using tovrin::test::xclipRead;

namespace {

QByteArray bigPayload() {
  QByteArray b;
  b.reserve(1 << 20);
  for (int i = 0; b.size() < (1 << 20); ++i) b.append(char('a' + i % 26));
  b.append("\x00\x01\xff", 3);
  return b;
}


const PasteboardSnapshot::Item* onlyItem(const PasteboardSnapshot& s) {
  return s.items.size() == 1 ? &s.items.front() : nullptr;
}

}  // namespace

TEST(X11Clipboard, ForeignTargetsAreCapturedAndServedBackByteForByte) {
  X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.available());
  const QByteArray html = "<b>old 内容</b>";
  const QByteArray binary("\x00\x01\x02zz", 5);
  // Qt's clipboard is another X client than ours: a foreign owner with many targets.
  ASSERT_TRUE(tovrin::test::setQtClipboard({{"text/plain", "old 内容"},
                                            {"text/html", html},
                                            {"application/x-tovrin-test", binary},
                                            {"application/x-big", bigPayload()}},
                                           "text/html"));
  ASSERT_TRUE(waitUntil([&] { return !clipboard.ownsContents(); }));

  const PasteboardSnapshot snapshot = runTask(clipboard.capture());
  const auto* item = onlyItem(snapshot);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->isConcealed);
  EXPECT_EQ(item->payloads.at("text/html"), html);
  EXPECT_EQ(item->payloads.at("application/x-tovrin-test"), binary);
  EXPECT_EQ(item->payloads.at("application/x-big"), bigPayload()) << "an incremental transfer, read whole";
  EXPECT_EQ(item->text(), QString::fromUtf8("old 内容"));

  ASSERT_TRUE(clipboard.write({{"UTF8_STRING", "new"}}));
  EXPECT_EQ(xclipRead("UTF8_STRING"), QByteArray("new"));
  ASSERT_TRUE(clipboard.restore(snapshot));
  EXPECT_EQ(xclipRead("text/html"), html);
  EXPECT_EQ(xclipRead("application/x-tovrin-test"), binary);
  EXPECT_EQ(xclipRead("application/x-big"), bigPayload()) << "served back incrementally";
  EXPECT_EQ(xclipRead("UTF8_STRING"), QByteArray("old 内容"));
  const QByteArray targets = xclipRead("TARGETS");
  for (const char* t : {"text/html", "application/x-tovrin-test", "UTF8_STRING", "TIMESTAMP"})
    EXPECT_TRUE(targets.contains(t)) << t << " missing from " << targets.constData();

  // What Qt reads back through its own connection (a blocking read, so from a tool here).
  ASSERT_TRUE(clipboard.restore(PasteboardSnapshot{}));
  EXPECT_TRUE(xclipRead("TARGETS").isEmpty()) << "an empty snapshot leaves the clipboard empty";
}

TEST(X11Clipboard, OwnershipChangesAndTextFetchesAreSeen) {
  X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.available());
  const auto count0 = clipboard.changeCount();
  ASSERT_TRUE(clipboard.write({{"UTF8_STRING", "我们的"}, {"app.tovrin.injection-session", "ID-1"}}));
  EXPECT_TRUE(clipboard.ownsContents());
  EXPECT_GT(clipboard.changeCount(), count0);
  EXPECT_EQ(runTask(clipboard.readType("app.tovrin.injection-session")), QByteArray("ID-1"));

  const auto fetches0 = clipboard.textFetchCount();
  EXPECT_TRUE(xclipRead("TARGETS").contains("app.tovrin.injection-session"));
  EXPECT_EQ(clipboard.textFetchCount(), fetches0) << "the list of targets is not the text";
  EXPECT_EQ(xclipRead("UTF8_STRING"), QByteArray("我们的"));
  EXPECT_EQ(clipboard.textFetchCount(), fetches0 + 1);
  // Derived text targets for old requestors.
  EXPECT_EQ(xclipRead("TEXT"), QByteArray("我们的"));

  const auto count1 = clipboard.changeCount();
  {
    tovrin::test::XclipOwner other("clipboard", "foreign 文本");
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(waitUntil([&] { return !clipboard.ownsContents() && clipboard.changeCount() > count1; }));
    EXPECT_EQ(runTask(clipboard.readText()), QString::fromUtf8("foreign 文本"));
    const PasteboardSnapshot s = runTask(clipboard.capture());
    ASSERT_NE(onlyItem(s), nullptr);
    EXPECT_EQ(onlyItem(s)->text(), QString::fromUtf8("foreign 文本"));
  }
  clipboard.restore(PasteboardSnapshot{});
}

TEST(X11Clipboard, ConcealedItemsAreRecognisedButTheirSecretIsNotKept) {
  X11Clipboard clipboard;
  ASSERT_TRUE(tovrin::test::setQtClipboard({{"text/plain", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}},
                                           "x-kde-passwordManagerHint"));
  const PasteboardSnapshot s = runTask(clipboard.capture());
  ASSERT_NE(onlyItem(s), nullptr);
  EXPECT_TRUE(onlyItem(s)->isConcealed);
  for (const auto& [type, bytes] : onlyItem(s)->payloads) EXPECT_FALSE(bytes.contains("hunter2")) << type.toStdString();
  clipboard.restore(PasteboardSnapshot{});
}

TEST(X11Clipboard, TextFetchesAreCountedByTheRequestingClient) {
  // A clipboard manager fetches at once; what it fetched must not pass for another client's fetch.
  X11Clipboard clipboard;
  tovrin::platform::X11WindowSystem windows;
  tovrin::test::EagerClipboardFetcher manager;
  ASSERT_TRUE(manager.ok());
  const std::uint64_t managerClient = windows.clientOf(manager.window());
  QLineEdit ours;  // a window of our Qt connection: another client again
  const std::uint64_t qtClient = windows.clientOf(ours.winId());
  ASSERT_NE(managerClient, qtClient);

  const auto total0 = clipboard.textFetchCount();
  const auto manager0 = clipboard.textFetchCountBy(managerClient);
  const auto qt0 = clipboard.textFetchCountBy(qtClient);
  ASSERT_TRUE(clipboard.write({{"UTF8_STRING", "谁取走了"}}));
  ASSERT_TRUE(waitUntil([&] { return clipboard.textFetchCountBy(managerClient) == manager0 + 1; }))
      << "the stand-in fetched at once";
  // We count a fetch once the reply is sent; the stand-in reads it a moment later.
  EXPECT_TRUE(waitUntil([&] { return manager.lastText() == QByteArray("谁取走了"); })) << manager.lastText().toStdString();
  EXPECT_EQ(clipboard.textFetchCount(), total0 + 1);

  EXPECT_EQ(xclipRead("UTF8_STRING"), QByteArray("谁取走了"));  // xclip: a third client
  EXPECT_EQ(clipboard.textFetchCount(), total0 + 2);
  EXPECT_EQ(clipboard.textFetchCountBy(managerClient), manager0 + 1);
  EXPECT_EQ(clipboard.textFetchCountBy(qtClient), qt0);
  clipboard.restore(PasteboardSnapshot{});
}

TEST(X11Clipboard, OurOwnItemIsCapturedWhole) {
  // Our item says "secret" only to stay out of clipboard histories: a snapshot taken while
  // it is on the clipboard keeps the text and markers, whoever offers it now.
  X11Clipboard clipboard;
  const std::map<QString, QByteArray> markers = {
      {"org.nspasteboard.TransientType", ""},
      {"x-kde-passwordManagerHint", "secret"},
      {"app.tovrin.injection-session", "0C5B1E0A-6B39-4F7E-9C1D-2B1D7A0E4F11"}};
  for (const bool reofferedByAnotherClient : {false, true}) {
    SCOPED_TRACE(reofferedByAnotherClient ? "another client offers it" : "we own it");
    auto item = markers;
    if (reofferedByAnotherClient) {
      item["text/plain"] = "留下的听写";  // Qt offers it as UTF8_STRING and the other text targets
      ASSERT_TRUE(tovrin::test::setQtClipboard(item, "app.tovrin.injection-session"));
      ASSERT_TRUE(waitUntil([&] { return !clipboard.ownsContents(); }));
    } else {
      item["UTF8_STRING"] = "留下的听写";
      ASSERT_TRUE(clipboard.write(item));
    }
    const PasteboardSnapshot s = runTask(clipboard.capture());
    ASSERT_NE(onlyItem(s), nullptr);
    EXPECT_FALSE(onlyItem(s)->isConcealed);
    EXPECT_EQ(onlyItem(s)->text(), QString::fromUtf8("留下的听写"));
    for (const auto& [type, bytes] : markers) {
      const auto it = onlyItem(s)->payloads.find(type);
      ASSERT_NE(it, onlyItem(s)->payloads.end()) << type.toStdString();
      EXPECT_EQ(it->second, bytes) << type.toStdString();
    }
    ASSERT_TRUE(clipboard.restore(PasteboardSnapshot{}));
    ASSERT_TRUE(clipboard.restore(s));
    EXPECT_EQ(xclipRead("UTF8_STRING"), QByteArray("留下的听写"));
    EXPECT_EQ(xclipRead("x-kde-passwordManagerHint"), QByteArray("secret")) << "still kept out of histories";
  }
  clipboard.restore(PasteboardSnapshot{});
}

TEST(X11PrimarySelection, OwnerIsReportedAsTheClientOfItsWindows) {
  tovrin::platform::X11PrimarySelection primary;
  tovrin::platform::X11WindowSystem windows;
  QLineEdit edit;
  edit.setWindowTitle("tovrin-primary");
  edit.show();
  edit.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return edit.isActiveWindow(); }));
  ASSERT_TRUE(waitUntil([&] {
    auto f = windows.frontmost();
    return f && f->window == edit.winId();
  })) << "the focused window is the front one";
  const auto front = *windows.frontmost();

  // Our window's own client selects text: same client.
  QGuiApplication::clipboard()->setText("selected 文字", QClipboard::Selection);
  ASSERT_TRUE(waitUntil([&] { return xclipRead("UTF8_STRING", "primary") == QByteArray("selected 文字"); }));
  auto mine = runTask(primary.read(150ms));
  EXPECT_EQ(mine.state, tovrin::platform::PrimaryContents::State::Text);
  EXPECT_EQ(mine.text, QString::fromUtf8("selected 文字"));
  EXPECT_EQ(mine.ownerClient, front.client);

  // Another client's selection: a different client.
  {
    tovrin::test::XclipOwner other("primary", "elsewhere");
    ASSERT_TRUE(other.started());
    auto theirs = runTask(primary.read(150ms));
    EXPECT_EQ(theirs.state, tovrin::platform::PrimaryContents::State::Text);
    EXPECT_EQ(theirs.text, QString("elsewhere"));
    EXPECT_NE(theirs.ownerClient, front.client);
  }
}

TEST(X11WindowSystem, ActivatesAWindowAndWaitsForItsFocus) {
  tovrin::platform::X11WindowSystem windows;
  QLineEdit a, b;
  a.setWindowTitle("tovrin-a");
  b.setWindowTitle("tovrin-b");
  a.show();
  b.show();
  ASSERT_TRUE(waitUntil([&] { return a.isVisible() && b.isVisible(); }));
  // The window manager focuses new windows on its own, a little after they map: let it
  // finish (it ends on b, mapped last) before asking for the focus, or its late focus
  // change lands in the middle. Generous limits: a loaded machine.
  ASSERT_TRUE(waitUntil([&] {
    const auto f = windows.frontmost();
    return f && f->window == b.winId();
  }, 30s));
  for (QWidget* w : {static_cast<QWidget*>(&a), static_cast<QWidget*>(&b), static_cast<QWidget*>(&a)}) {
    ASSERT_TRUE(windows.activate(w->winId()));
    EXPECT_TRUE(runTask(windows.waitForFocus(w->winId(), 10000ms)));
    const auto front = windows.frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, w->winId());
    EXPECT_FALSE(front->appID.isEmpty());
    EXPECT_EQ(windows.findApp(front->appID).has_value(), true);
  }
  EXPECT_FALSE(runTask(windows.waitForFocus(b.winId(), 50ms))) << "b never asked for focus";
  EXPECT_FALSE(windows.findApp("NoSuchApp.Class").has_value());
  EXPECT_GT(windows.availableGeometry().height(), 0);
}

TEST(X11SecureInputProbe, SeesAnotherClientsKeyboardGrab) {
  tovrin::platform::X11SecureInputProbe probe;
  tovrin::test::ForeignClient locker;
  ASSERT_TRUE(locker.ok());
  EXPECT_FALSE(probe.isSecureInputActive());
  ASSERT_TRUE(locker.grabKeyboard());
  EXPECT_TRUE(probe.isSecureInputActive());
  locker.ungrabKeyboard();
  EXPECT_FALSE(probe.isSecureInputActive());
}

TEST(QtSoundPlayer, CuesPlay) {
  tovrin::platform::QtSoundPlayer player;
  using tovrin::platform::SoundCue;
  ASSERT_TRUE(player.waitUntilConnected(5s));
  int started = 0;
  for (SoundCue cue : {SoundCue::Tink, SoundCue::Pop, SoundCue::Bottle, SoundCue::Basso}) {
    player.play(cue);
    ++started;
    EXPECT_TRUE(waitUntil([&] { return player.cuesStarted() >= started; }, 5s))
        << tovrin::platform::soundCueName(cue).toStdString();
  }
}

TEST(X11Clipboard, OurOwnQtWidgetsCanPasteWhatWeServe) {
  // Qt reads the clipboard with a blocking wait on the GUI thread; what we serve must
  // still reach it (a paste into our own settings window after a dictation).
  X11Clipboard clipboard;
  QObject context;
  bool qtSawTheChange = false;
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context,
                   [&](QClipboard::Mode m) { qtSawTheChange |= m == QClipboard::Clipboard; });
  ASSERT_TRUE(clipboard.write({{"UTF8_STRING", "粘贴到自己"}, {"text/plain;charset=utf-8", "粘贴到自己"}}));
  // Qt learns of the new owner from its own event queue, as it would before a user's paste.
  ASSERT_TRUE(waitUntil([&] { return qtSawTheChange; }));
  QElapsedTimer timer;
  timer.start();
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  EXPECT_EQ(text.toStdString(), "粘贴到自己");
  EXPECT_LT(timer.elapsed(), 1000);
  clipboard.restore(PasteboardSnapshot{});
}
