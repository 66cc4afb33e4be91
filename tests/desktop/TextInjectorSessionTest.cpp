// Text injected into real X clients (Qt editors in another process, mousepad,
// lxterminal) arrives exactly, and the user's clipboard is back afterwards, also while
// a real clipboard manager (copyq, xfce4-clipman) fetches every item we write.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <signal.h>
#include <unistd.h>

#include "desktop/SelectionReader.h"
#include "desktop/TextInjector.h"
#include "desktop/WindowFocusFixture.h"
#include "platform/ForeignClientFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "platform/X11Clipboard.h"
#include "platform/X11KeySynthesizer.h"
#include "platform/X11PrimarySelection.h"
#include "platform/X11SecureInputProbe.h"
#include "platform/X11WindowSystem.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::desktop::InjectionOutcome;
using tovrin::desktop::SelectionReader;
using tovrin::desktop::TextInjector;
using tovrin::test::runTask;
using tovrin::test::waitUntil;
using tovrin::test::xclipRead;

namespace {

const QString kChinese = QString::fromUtf8("你好 world，測試 ✓ é 😀");

struct RealPlatform {
  tovrin::platform::X11Clipboard clipboard;
  tovrin::platform::X11PrimarySelection primary;
  tovrin::platform::X11WindowSystem windows;
  tovrin::platform::X11KeySynthesizer keys;
  tovrin::platform::X11SecureInputProbe secure;
  tovrin::desktop::MessageBoxTerminalPasteAlert alert;
  std::unique_ptr<TextInjector> injector;
  std::unique_ptr<SelectionReader> reader;

  RealPlatform() {
    tovrin::desktop::TextInjectorServices s;
    s.clipboard = &clipboard;
    s.primary = &primary;
    s.windows = &windows;
    s.keys = &keys;
    s.secureInput = &secure;
    s.alert = &alert;
    injector = std::make_unique<TextInjector>(s);
    tovrin::desktop::SelectionReaderServices r;
    r.clipboard = &clipboard;
    r.primary = &primary;
    r.windows = &windows;
    r.keys = &keys;
    r.secureInput = &secure;
    r.clipboardLock = injector->sharedClipboardLock();
    reader = std::make_unique<SelectionReader>(r);
  }

  bool focus(std::uint64_t window) { return tovrin::test::focusWindow(windows, window); }
  std::optional<tovrin::platform::WindowInfo> waitForApp(const QString& appID) {
    return tovrin::test::waitForApp(windows, appID);
  }
};

// The user's clipboard before a dictation: several targets from another client.
struct UserClipboard {
  QByteArray text = "before 之前";
  QByteArray html = "<i>before 之前</i>";
  QByteArray custom = QByteArray("\x00\x07tovrin", 8);
  bool set() {
    return tovrin::test::setQtClipboard(
        {{"text/plain", text}, {"text/html", html}, {"application/x-tovrin-test", custom}}, "text/html");
  }
  bool isBack() const {
    return xclipRead("text/html") == html && xclipRead("application/x-tovrin-test") == custom &&
           xclipRead("UTF8_STRING") == text;
  }
};

// A Qt editor in another process: this test binary in the role PasteTargetEditor.
class ChildEditor {
 public:
  explicit ChildEditor(const QString& kind) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_CHILD_EDITOR", kind);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      buffer_ += process_.readAllStandardOutput();
      qsizetype nl;
      while ((nl = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.left(nl);
        buffer_.remove(0, nl + 1);
        if (line.startsWith("WID:")) window_ = line.mid(4).toULongLong();
        if (line.startsWith("TEXT:")) text_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
      }
    });
    tovrin::test::startChildRole(process_, "PasteTargetEditor", env);
  }
  ~ChildEditor() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool waitForWindow() {
    return waitUntil([&] { return window_ != 0; }, 15s);
  }
  std::uint64_t window() const { return window_; }
  const QString& text() const { return text_; }

 private:
  QProcess process_;
  QByteArray buffer_;
  std::uint64_t window_ = 0;
  QString text_;
};

class App {
 public:
  App(const QString& program, const QStringList& args) { process_.start(program, args); }
  ~App() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool running() { return process_.waitForStarted(5000); }

 private:
  QProcess process_;
};

// A clipboard manager running for one test: a real one (copyq, xfce4-clipman) in a
// process group of its own, or the stand-in that fetches each new owner's text at once.
// Everything it started is stopped when it is stopped or destroyed.
class ClipboardManager {
 public:
  explicit ClipboardManager(const QString& kind) : kind_(kind) {
    if (kind_ == QLatin1String("stand-in")) {
      // It also keeps fetching for a while, so one of its fetches always comes between
      // the chord and the target's request, whatever the target's speed.
      fetcher_ = std::make_unique<tovrin::test::EagerClipboardFetcher>(200ms);
      return;
    }
    // Its own process group: the helpers it spawns (copyq's clipboard monitor) end with it.
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(kind_, {});
    if (process_.waitForStarted(5000)) group_ = pid_t(process_.processId());
  }
  ~ClipboardManager() { stop(); }

  // True once it fetches what a new owner offers: a probe item of ours, fetched by another client.
  bool waitUntilWatching(tovrin::platform::X11Clipboard& clipboard) {
    if (fetcher_ ? !fetcher_->ok() : group_ <= 0) return false;
    for (int i = 0; i < 60; ++i) {
      const auto before = clipboard.textFetchCount();
      if (clipboard.write({{"UTF8_STRING", QStringLiteral("probe %1").arg(i).toUtf8()}}) &&
          waitUntil([&] { return clipboard.textFetchCount() > before; }, 500ms))
        return true;
    }
    return false;
  }

  // Stops it and everything in its process group; true when none of them is left.
  bool stop() {
    fetcher_.reset();
    if (group_ <= 0) return true;
    if (kind_ == QLatin1String("copyq")) tovrin::test::runTool("copyq", {"exit"}, {}, 5s);
    ::kill(-group_, SIGTERM);
    if (!waitUntil([&] { return process_.state() == QProcess::NotRunning; }, 5s)) ::kill(-group_, SIGKILL);
    process_.waitForFinished(3000);
    auto gone = [&] { return ::kill(-group_, 0) != 0 && errno == ESRCH; };
    if (!waitUntil(gone, 5s)) {
      ::kill(-group_, SIGKILL);
      waitUntil(gone, 5s);
    }
    const bool ended = gone();
    group_ = 0;
    return ended;
  }
  const QString& kind() const { return kind_; }

 private:
  QString kind_;
  QProcess process_;
  pid_t group_ = 0;
  std::unique_ptr<tovrin::test::EagerClipboardFetcher> fetcher_;
};

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// The paste target the other tests start in a second process.
TOVRIN_CHILD_ROLE(PasteTargetEditor) {
  const QByteArray kind = qgetenv("TOVRIN_CHILD_EDITOR");
  std::unique_ptr<QWidget> editor;
  auto report = [](const QString& text) {
    std::printf("TEXT:%s\n", text.toUtf8().toHex().constData());
    std::fflush(stdout);
  };
  if (kind == "lineedit") {
    auto* line = new QLineEdit;
    QObject::connect(line, &QLineEdit::textChanged, report);
    editor.reset(line);
  } else {
    auto* text = new QTextEdit;
    QObject::connect(text, &QTextEdit::textChanged, [text, report] { report(text->toPlainText()); });
    editor.reset(text);
  }
  editor->setWindowTitle("tovrin-child-" + QString::fromLatin1(kind));
  editor->resize(400, 200);
  editor->show();
  ASSERT_TRUE(waitUntil([&] { return editor->isVisible(); }, 10s));
  std::printf("WID:%llu\n", static_cast<unsigned long long>(editor->winId()));
  std::fflush(stdout);
  tovrin::test::spin(60s);  // the parent kills us long before
}

TEST(TextInjectorSession, QtEditorsInAnotherProcessReceiveTheExactText) {
  for (const QString& kind : {QStringLiteral("lineedit"), QStringLiteral("textedit")}) {
    SCOPED_TRACE(kind.toStdString());
    RealPlatform p;
    UserClipboard user;
    ASSERT_TRUE(user.set());
    ChildEditor child(kind);
    ASSERT_TRUE(child.waitForWindow());
    ASSERT_TRUE(p.focus(child.window()));
    const auto front = p.windows.frontmost();
    ASSERT_TRUE(front && front->window == child.window());

    EXPECT_EQ(runTask(p.injector->inject(kChinese, front->appID)), InjectionOutcome::pasted);
    EXPECT_TRUE(waitUntil([&] { return child.text() == kChinese; }, 5s)) << child.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s)) << "the user's clipboard is back";
    EXPECT_FALSE(p.injector->hasAbandonedSnapshot());
    const auto& t = p.injector->lastTimings();
    ASSERT_TRUE(t.chordPosted && t.restored);
    EXPECT_TRUE(t.textFetched) << "the restore waited for the editor to fetch the text";
  }
}

TEST(TextInjectorSession, MousepadReceivesTheTextAndItsSelectionReadsBack) {
  RealPlatform p;
  UserClipboard user;
  ASSERT_TRUE(user.set());
  App mousepad("mousepad", {"--disable-server"});
  ASSERT_TRUE(mousepad.running());
  const auto window = p.waitForApp("Mousepad");
  ASSERT_TRUE(window) << "mousepad never mapped a window";
  ASSERT_TRUE(p.focus(window->window));

  EXPECT_EQ(runTask(p.injector->inject(kChinese, QStringLiteral("Mousepad"))), InjectionOutcome::pasted);
  EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s));

  // Select everything: mousepad's own client now owns PRIMARY, so the reader takes it.
  ASSERT_EQ(tovrin::test::runTool("xdotool", {"key", "--clearmodifiers", "ctrl+a"}).exitCode, 0);
  SelectionReader::AccessibilitySelection sel;
  EXPECT_TRUE(waitUntil([&] {
    sel = runTask(p.reader->selectedTextViaAccessibility());
    return sel.kind == SelectionReader::AccessibilitySelection::Kind::text && sel.text == kChinese;
  }, 5s)) << sel.text.toStdString();

  // The copy fallback copies the same selection and gives the clipboard back.
  EXPECT_EQ(runTask(p.reader->selectedTextByCopying()), kChinese);
  EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s));

  // PRIMARY of another client is stale for mousepad's window.
  {
    tovrin::test::XclipOwner other("primary", "not mousepad's");
    ASSERT_TRUE(other.started());
    EXPECT_EQ(runTask(p.reader->selectedTextViaAccessibility()).kind,
              SelectionReader::AccessibilitySelection::Kind::unavailable);
  }
}

TEST(TextInjectorSession, LxterminalGetsCtrlShiftV) {
  RealPlatform p;
  UserClipboard user;
  ASSERT_TRUE(user.set());
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const QString script = QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'").arg(out);
  App terminal("lxterminal", {"--no-remote", "-e", "sh", "-c", script});
  ASSERT_TRUE(terminal.running());
  const auto window = p.waitForApp("Lxterminal");
  ASSERT_TRUE(window) << "lxterminal never mapped a window";
  ASSERT_TRUE(p.focus(window->window));

  const QString command = QString::fromUtf8("echo 你好 world");
  // A trailing line break never reaches a terminal: the user presses Return.
  EXPECT_EQ(runTask(p.injector->inject(command + "\n", QStringLiteral("Lxterminal"))), InjectionOutcome::pasted);
  EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s));
  ASSERT_EQ(tovrin::test::runTool("xdotool", {"key", "--clearmodifiers", "Return"}).exitCode, 0);
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return got == command.toUtf8();
  }, 5s)) << got.constData();
}

TEST(TextInjectorSession, XTermPastesFromPrimaryWithShiftInsertAndBothSelectionsComeBack) {
  if (QStandardPaths::findExecutable("xterm").isEmpty()) GTEST_SKIP() << "xterm is not installed";
  RealPlatform p;
  UserClipboard user;
  ASSERT_TRUE(user.set());
  tovrin::test::XclipOwner selection("primary", "primary before");
  ASSERT_TRUE(selection.started());
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const QString script =
      QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'; sleep 60").arg(out);
  App terminal("xterm", {"-en", "UTF-8", "-e", "sh", "-c", script});
  ASSERT_TRUE(terminal.running());
  const auto window = p.waitForApp("XTerm");
  ASSERT_TRUE(window) << "xterm never mapped a window";
  ASSERT_TRUE(p.focus(window->window));

  const QString command = QString::fromUtf8("echo 你好 xterm");
  EXPECT_EQ(runTask(p.injector->inject(command, QStringLiteral("XTerm"))), InjectionOutcome::pasted);
  EXPECT_TRUE(p.injector->lastTimings().textFetched) << "xterm fetched the text from PRIMARY";
  EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s));
  EXPECT_TRUE(waitUntil([&] { return xclipRead("UTF8_STRING", "primary") == "primary before"; }, 15s));
  ASSERT_EQ(tovrin::test::runTool("xdotool", {"key", "--clearmodifiers", "Return"}).exitCode, 0);
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return got == command.toUtf8();
  }, 5s)) << got.constData();

  // Its selection is read from PRIMARY only: no copy chord, the clipboard untouched.
  const QString wid = QString::number(window->window);
  ASSERT_EQ(tovrin::test::runTool("xdotool", {"mousemove", "--window", wid, "5", "5", "click", "--repeat", "3",
                                              "--delay", "50", "1"})
                .exitCode,
            0);
  std::optional<QString> selected;
  EXPECT_TRUE(waitUntil([&] {
    selected = runTask(p.reader->selectedTextByCopying());
    return selected && selected->trimmed() == command;
  }, 5s)) << selected.value_or("(none)").toStdString();
  EXPECT_TRUE(user.isBack());
}

TEST(TextInjectorSession, InjectorLatencyUnderXvfb) {
  RealPlatform p;
  UserClipboard user;
  ASSERT_TRUE(user.set());
  ChildEditor child("lineedit");
  ASSERT_TRUE(child.waitForWindow());
  ASSERT_TRUE(p.focus(child.window()));
  const QString app = p.windows.frontmost()->appID;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); };
  QString expected;
  // Twice: with the clipboard already ours (the usual case between dictations), and with
  // another client's clipboard of several targets to copy away first.
  for (const bool foreign : {false, true}) {
    std::vector<double> toStart, toChord, toFetch, toRestore;
    for (int i = 0; i < 12; ++i) {
      if (foreign) {
        ASSERT_TRUE(user.set());
      }
      const QString piece = QStringLiteral("片%1 ").arg(i);
      expected += piece;
      ASSERT_EQ(runTask(p.injector->inject(piece, app)), InjectionOutcome::pasted);
      ASSERT_TRUE(waitUntil([&] { return child.text() == expected; }, 5s));
      const auto& t = p.injector->lastTimings();
      toStart.push_back(ms(*t.chordStarted - t.handedOver));
      toChord.push_back(ms(*t.chordPosted - t.handedOver));
      if (t.textFetched) toFetch.push_back(ms(*t.textFetched - t.handedOver));
      if (t.restored) toRestore.push_back(ms(*t.restored - t.handedOver));
    }
    std::printf("injector latency, %s clipboard, %zu pastes (ms from hand-over): chord starts median %.1f max %.1f, "
                "posted median %.1f max %.1f; "
                "text fetched median %.1f; clipboard restored median %.1f max %.1f\n",
                foreign ? "another client's" : "our own", toChord.size(), median(toStart), worst(toStart), median(toChord),
                worst(toChord),
                median(toFetch), median(toRestore), worst(toRestore));
  }
  EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s));
}

namespace {

// One dictation into the focused window while a clipboard manager runs. The target's own
// fetch must end the wait (not the manager's), and the target must get the dictation.
struct ManagedInjection {
  InjectionOutcome outcome{};
  bool fetchedByTarget = false;   // the target's own client fetched our item
  std::uint64_t otherFetches = 0; // text fetches by other clients (the manager), of our item and the restored one
  double fetchAfterChord = -1;    // ms from the chord's press to the target's fetch
  double restoredAfterFetch = -1; // ms from the target's fetch to the restore
};

ManagedInjection injectWithManager(RealPlatform& p, const QString& text, const QString& appID) {
  const auto front = p.windows.frontmost();
  const std::uint64_t target = front ? front->client : 0;
  const auto total0 = p.clipboard.textFetchCount();
  const auto target0 = p.clipboard.textFetchCountBy(target);
  ManagedInjection r;
  r.outcome = runTask(p.injector->inject(text, appID));
  const auto& t = p.injector->lastTimings();
  r.fetchedByTarget = t.textFetched.has_value();
  if (t.textFetched && t.chordStarted) r.fetchAfterChord = ms(*t.textFetched - *t.chordStarted);
  if (t.textFetched && t.restored) r.restoredAfterFetch = ms(*t.restored - *t.textFetched);
  tovrin::test::spin(50ms);
  const auto targetFetches = p.clipboard.textFetchCountBy(target) - target0;
  r.otherFetches = p.clipboard.textFetchCount() - total0 - targetFetches;
  return r;
}

void pastesIntoEveryTargetWhile(const QString& managerKind) {
  RealPlatform p;
  ClipboardManager manager(managerKind);
  ASSERT_TRUE(manager.waitUntilWatching(p.clipboard)) << managerKind.toStdString() << " never fetched the clipboard";
  UserClipboard user;
  ASSERT_TRUE(user.set());
  const QString text = QString::fromUtf8("经理在场 ✓ ") + managerKind;
  // Pastes into `window` of `appID`: the target's own fetch ends the wait, the user's clipboard comes back.
  auto pasteInto = [&](const char* target, std::uint64_t window, const QString& appID) {
    ASSERT_TRUE(p.focus(window)) << target;
    const ManagedInjection r = injectWithManager(p, text, appID);
    std::printf("with %s, into %s: other clients fetched %llu times; the target fetched %.1f ms after the chord's press, "
                "restored %.1f ms after that\n",
                managerKind.toUtf8().constData(), target, static_cast<unsigned long long>(r.otherFetches),
                r.fetchAfterChord, r.restoredAfterFetch);
    EXPECT_EQ(r.outcome, InjectionOutcome::pasted);
    EXPECT_TRUE(r.fetchedByTarget) << "the restore waited for the target's own fetch";
    EXPECT_TRUE(waitUntil([&] { return user.isBack(); }, 15s)) << "the user's clipboard is back";
    if (managerKind == QLatin1String("stand-in")) {
      EXPECT_GE(r.otherFetches, 1u) << "the stand-in fetched our item as well";
    }
  };

  {
    SCOPED_TRACE("a Qt editor in another process");
    ChildEditor child("textedit");
    ASSERT_TRUE(child.waitForWindow());
    ASSERT_TRUE(p.focus(child.window()));
    pasteInto("a Qt editor", child.window(), p.windows.frontmost()->appID);
    EXPECT_TRUE(waitUntil([&] { return child.text() == text; }, 5s)) << child.text().toStdString();
  }
  // Starts a real app, pastes into its window, presses `then`, and waits for `received` to read the text.
  auto pasteIntoApp = [&](const QString& program, const QStringList& args, const QString& appID, const char* then,
                          const std::function<QByteArray()>& received) {
    SCOPED_TRACE(program.toStdString());
    App app(program, args);
    ASSERT_TRUE(app.running());
    const auto window = p.waitForApp(appID);
    ASSERT_TRUE(window) << "never mapped a window";
    pasteInto(program.toUtf8().constData(), window->window, appID);
    ASSERT_EQ(tovrin::test::runTool("xdotool", {"key", "--clearmodifiers", then}).exitCode, 0);
    QByteArray got;
    EXPECT_TRUE(waitUntil([&] { return (got = received()) == text.toUtf8(); }, 5s)) << got.constData();
  };
  // What mousepad holds, selected and read back through its own PRIMARY selection.
  pasteIntoApp("mousepad", {"--disable-server"}, "Mousepad", "ctrl+a",
               [] { return xclipRead("UTF8_STRING", "primary"); });
  // The line the terminal's shell reads once Return is pressed.
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const QString script = QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'").arg(out);
  pasteIntoApp("lxterminal", {"--no-remote", "-e", "sh", "-c", script}, "Lxterminal", "Return", [&] {
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  });
  EXPECT_TRUE(manager.stop()) << "every process the manager started has ended";
}

}  // namespace

TEST(TextInjectorSession, WithAnEagerStandInManagerEveryTargetGetsTheDictation) {
  pastesIntoEveryTargetWhile(QStringLiteral("stand-in"));
}

TEST(TextInjectorSession, WithCopyQRunningEveryTargetGetsTheDictation) {
  pastesIntoEveryTargetWhile(QStringLiteral("copyq"));
}

TEST(TextInjectorSession, WithXfceClipmanRunningEveryTargetGetsTheDictation) {
  pastesIntoEveryTargetWhile(QStringLiteral("xfce4-clipman"));
}
