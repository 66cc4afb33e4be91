// End to end: the real `tovrin` binary in the headless desktop, with its tray in trayer
// (or without a tray), recognition and the language model on loopback services hosted
// here, speech from espeak-ng into the null sink that is the microphone, right Alt held
// through XTest, and real target apps (a Qt field in another process, mousepad,
// lxterminal). The servers' records say which path ran.
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <unistd.h>

#include "desktop/WindowFocusFixture.h"
#include "desktop/XTestKeysFixture.h"
#include "platform/ToolRunnerFixture.h"
#include "platform/X11WindowSystem.h"
#include "shell/TovrinRunFixture.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using tovrin::test::chooseFromTrayMenu;
using tovrin::test::clickAt;
using tovrin::test::clickOpensMenu;
using tovrin::test::geometryOf;
using tovrin::test::LoopbackServices;
using tovrin::test::pickFromMenu;
using tovrin::test::runTask;
using tovrin::test::runTool;
using tovrin::test::spin;
using tovrin::test::TovrinRun;
using tovrin::test::TrayHost;
using tovrin::test::trayIconOf;
using tovrin::test::visibleWindowNamed;
using tovrin::test::waitUntil;
using tovrin::test::windowNamed;
using tovrin::test::xclipRead;

namespace {

// A raw transcript the clean-enough check refuses (the filler), so the model is asked.
const QString kRaw = QString::fromUtf8("嗯，今天我们来测试一下语音听写的效果");
const QString kCleaned = QString::fromUtf8("今天我们来测试一下语音听写的效果。");
const QByteArray kUserClipboard = "before 之前";

// A Qt line edit in another process: this binary in the role TargetField.
class ChildField {
 public:
  explicit ChildField(const QString& initial = QString()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_CHILD_TEXT", initial);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        const QByteArray key = line.left(line.indexOf(':'));
        const QByteArray value = line.mid(key.size() + 1);
        if (key == "WID") window_ = value.toULongLong();
        if (key == "TEXT") text_ = QString::fromUtf8(QByteArray::fromHex(value));
        if (key == "SELECTED") selected_ = QString::fromUtf8(QByteArray::fromHex(value));
      }
    });
    tovrin::test::startChildRole(process_, "TargetField", env);
    waitUntil([&] { return window_ != 0; }, 30s);  // generous: a loaded machine
  }
  ~ChildField() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  std::uint64_t window() const { return window_; }
  QString text() const { return text_; }
  bool waitForText(const QString& want, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return text_ == want; }, limit);
  }
  bool waitForSelection(const QString& want, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return selected_ == want; }, limit);
  }

 private:
  QProcess process_;
  std::uint64_t window_ = 0;
  QString text_;
  QString selected_;
};

// A program for one test; killed when the test is done with it.
struct Program {
  std::unique_ptr<QProcess, void (*)(QProcess*)> process{new QProcess, [](QProcess* p) {
                                                           p->kill();
                                                           p->waitForFinished(3000);
                                                           delete p;
                                                         }};
  Program(const QString& program, const QStringList& args) { process->start(program, args); }
};

struct Desktop {
  tovrin::platform::X11WindowSystem windows;
  tovrin::test::XTestKeys keys;

  bool focus(std::uint64_t window) { return tovrin::test::focusWindow(windows, window); }
  std::optional<tovrin::platform::WindowInfo> waitForApp(const QString& appID) {
    return tovrin::test::waitForApp(windows, appID);
  }
  void dictate(bool command = false, bool listening = true) {
    EXPECT_TRUE(tovrin::test::holdKeyAndSpeak(keys, command, listening)) << "no recording, or the speech did not play";
  }
};

bool setUserClipboard() { return tovrin::test::setQtClipboard({{"text/plain", kUserClipboard}}, "text/plain"); }
// Generous: the restore, or a clipboard manager taking it over, can take seconds on a
// loaded machine.
bool userClipboardIsBack() {
  return waitUntil([] { return xclipRead("UTF8_STRING") == kUserClipboard; }, 30s);
}

// One end-to-end run: the loopback services, the app's files written, and a tray host
// unless the run is to have none.
struct EndToEnd {
  std::unique_ptr<TrayHost> tray;
  LoopbackServices services;
  TovrinRun app{services};
  explicit EndToEnd(bool streaming, bool withTray = true, bool onboarded = true) {
    if (withTray) tray = std::make_unique<TrayHost>();
    app.prepare(streaming, onboarded);
  }
};

QString lastHistoryLine(TovrinRun& app) {
  const QStringList lines = app.historyLines();
  return lines.isEmpty() ? QString() : lines.last();
}

}  // namespace

// The target the end-to-end runs start in a second process.
TOVRIN_CHILD_ROLE(TargetField) {
  QLineEdit field(qEnvironmentVariable("TOVRIN_CHILD_TEXT"));
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
    std::printf("TEXT:%s\n", text.toUtf8().toHex().constData());
    std::fflush(stdout);
  });
  QObject::connect(&field, &QLineEdit::selectionChanged, [&field] {
    std::printf("SELECTED:%s\n", field.selectedText().toUtf8().toHex().constData());
    std::fflush(stdout);
  });
  field.setWindowTitle("tovrin-e2e-target");
  field.resize(480, 60);
  field.show();
  ASSERT_TRUE(waitUntil([&] { return field.isVisible(); }, 10s));
  std::printf("WID:%llu\nTEXT:%s\n", static_cast<unsigned long long>(field.winId()), field.text().toUtf8().toHex().constData());
  std::fflush(stdout);
  spin(170s);  // the parent kills us long before
}

TEST(ShellSession, StreamingDictationIntoAQtFieldThenReopenAndQuitFromTheTray) {
  EndToEnd run(/*streaming=*/true);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  ASSERT_TRUE(run.tray->running()) << "trayer did not take the tray";
  s.streamedTranscript = kRaw;
  s.cleaned = kCleaned;
  ASSERT_TRUE(app.launch());
  EXPECT_FALSE(app.log().contains("桌面没有系统托盘")) << "the tray path ran";

  Desktop d;
  ASSERT_TRUE(setUserClipboard());
  ChildField field;
  ASSERT_NE(field.window(), 0u);
  ASSERT_TRUE(d.focus(field.window()));
  d.dictate();
  EXPECT_TRUE(field.waitForText(kCleaned)) << field.text().toStdString();
  EXPECT_TRUE(userClipboardIsBack()) << "the user's clipboard is back";

  // The streaming path ran: one realtime session with audio, no one-shot recognition.
  ASSERT_EQ(s.realtime.connections().size(), 1u);
  const auto types = s.realtime.last()->types();
  EXPECT_TRUE(types.contains("session.update"));
  EXPECT_TRUE(types.contains("session.finish"));
  EXPECT_GT(types.count("input_audio_buffer.append") + s.realtime.last()->binaryFrames, 0);
  EXPECT_TRUE(s.oneShotRequests().isEmpty());
  ASSERT_EQ(s.cleanupRequests().size(), 1);
  EXPECT_GT(LoopbackServices::messageCount(s.cleanupRequests().first()), 2);
  EXPECT_EQ(s.cleanupRequests().first().header("Authorization").value_or(""), QByteArray("Bearer sk-e2e"));
  EXPECT_TRUE(waitUntil([&] { return lastHistoryLine(app).contains(kCleaned); }, 5s));
  EXPECT_TRUE(lastHistoryLine(app).contains("cleaned")) << lastHistoryLine(app).toStdString();

  // "粘贴上一条" from the tray menu pastes it again once the menu has closed. From the
  // bottom: quit, settings, history, paste raw, paste last.
  const unsigned ctrl = d.keys.keycodeAt("LCTL");
  d.keys.press(ctrl);
  d.keys.tap(d.keys.keycodeAt("AC01"));
  d.keys.release(ctrl);
  d.keys.tap(d.keys.keycodeFor("BackSpace"));
  ASSERT_TRUE(field.waitForText(QString(), 5s));
  ASSERT_TRUE(chooseFromTrayMenu(app.pid(), 4));
  EXPECT_TRUE(field.waitForText(kCleaned, 10s)) << field.text().toStdString();
  EXPECT_EQ(s.cleanupRequests().size(), 1) << "pasting again asks nobody";

  // A second launch asks this one to show settings and exits 0.
  EXPECT_EQ(app.launchAgain(), 0);
  EXPECT_TRUE(windowNamed(QString::fromUtf8("Tovrin 设置")));
  EXPECT_EQ(app.process().state(), QProcess::Running);

  // Quit from the tray menu: exit 0, and the clipboard we gave back (ours since the
  // restore) passes to the clipboard manager.
  tovrin::test::ClipboardKeeper keeper;
  ASSERT_TRUE(keeper.waitUntilReady());
  ASSERT_TRUE(chooseFromTrayMenu(app.pid(), 0));
  // Generous: a loaded machine.
  EXPECT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 30s));
  EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.process().exitCode(), 0);
  EXPECT_TRUE(app.log().contains("退出 Tovrin"));
  EXPECT_EQ(keeper.saves(), 1) << "the app asked the clipboard manager to keep its clipboard";
  EXPECT_TRUE(userClipboardIsBack()) << "the clipboard outlived the app";
}

TEST(ShellSession, OneShotDictationIntoMousepadThenACleanupFailurePastesTheRawText) {
  EndToEnd run(/*streaming=*/false);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  s.oneShotTranscript = kRaw;
  s.cleaned = kCleaned;
  ASSERT_TRUE(app.launch());

  Desktop d;
  ASSERT_TRUE(setUserClipboard());
  Program mousepad("mousepad", {"--disable-server"});
  const auto window = d.waitForApp("Mousepad");
  ASSERT_TRUE(window) << "mousepad never mapped a window";
  ASSERT_TRUE(d.focus(window->window));
  auto selectAll = [&] {
    const unsigned ctrl = d.keys.keycodeAt("LCTL");
    d.keys.press(ctrl);
    d.keys.tap(d.keys.keycodeAt("AC01"));
    d.keys.release(ctrl);
  };
  auto mousepadText = [&] {
    selectAll();
    return QString::fromUtf8(xclipRead("UTF8_STRING", "primary"));
  };

  d.dictate();
  ASSERT_TRUE(app.waitForLog("注入结果：pasted", 30s));
  EXPECT_TRUE(waitUntil([&] { return mousepadText() == kCleaned; }, 5s)) << mousepadText().toStdString();
  EXPECT_TRUE(userClipboardIsBack());
  EXPECT_TRUE(s.realtime.connections().empty()) << "streaming is off";
  ASSERT_EQ(s.oneShotRequests().size(), 1);
  EXPECT_FALSE(s.oneShotRequests().first().body.contains("\"language\""));
  EXPECT_EQ(s.cleanupRequests().size(), 1);

  // The model fails: the raw text goes in and the history says why.
  selectAll();
  d.keys.tap(d.keys.keycodeFor("BackSpace"));
  s.cleanupStatus = 500;
  const auto from = app.logSize();
  d.dictate();  // at once: keys typed through XTest just before must not hide the press
  ASSERT_TRUE(app.waitForLog("注入结果：pasted", 30s, from));
  EXPECT_TRUE(waitUntil([&] { return mousepadText() == kRaw; }, 5s)) << mousepadText().toStdString();
  EXPECT_EQ(s.cleanupRequests().size(), 2);
  EXPECT_TRUE(waitUntil([&] { return lastHistoryLine(app).contains("rawFallback"); }, 5s));
  EXPECT_TRUE(lastHistoryLine(app).contains("500")) << lastHistoryLine(app).toStdString();
  EXPECT_TRUE(userClipboardIsBack());
}

TEST(ShellSession, AFailedRecognitionIsKeptAndRetriedFromTheTrayMenu) {
  EndToEnd run(/*streaming=*/false);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  s.oneShotTranscript = kRaw;
  s.oneShotStatus = 500;
  s.cleaned = kCleaned;
  ASSERT_TRUE(app.launch());

  Desktop d;
  ChildField field;
  ASSERT_TRUE(d.focus(field.window()));
  const auto from = app.logSize();
  d.dictate();
  // The recording is on disk from the release; the failure keeps it for a retry.
  EXPECT_TRUE(app.waitForLog(QString::fromUtf8("转写失败，已保存录音可重试"), 30s, from));
  EXPECT_EQ(app.rescueFiles().size(), 1) << "the take is kept for a retry";
  EXPECT_EQ(s.oneShotRequests().size(), 1);
  EXPECT_TRUE(field.text().isEmpty());
  spin(3s);  // the failure's HUD note and phase pass

  s.oneShotStatus = 200;
  ASSERT_TRUE(d.focus(field.window()));
  // From the bottom: "退出 Tovrin", then "重试上一条听写（1 条待处理）".
  ASSERT_TRUE(chooseFromTrayMenu(app.pid(), 1));
  EXPECT_TRUE(field.waitForText(kCleaned)) << field.text().toStdString();
  EXPECT_EQ(s.oneShotRequests().size(), 2);
  EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 5s)) << "a successful retry deletes the file";
  EXPECT_TRUE(waitUntil([&] { return lastHistoryLine(app).contains(kCleaned); }, 5s));
}

TEST(ShellSession, CommandModeRewritesTheSelection) {
  EndToEnd run(/*streaming=*/true);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  s.oneShotTranscript = QString::fromUtf8("把这句改成正式的说法");
  s.rewritten = QString::fromUtf8("您好，世界。");
  ASSERT_TRUE(app.launch());

  Desktop d;
  ChildField field(QString::fromUtf8("你好世界"));
  ASSERT_TRUE(d.focus(field.window()));
  runTool("xdotool", {"key", "--clearmodifiers", "ctrl+a"});
  ASSERT_TRUE(field.waitForSelection(QString::fromUtf8("你好世界")));
  d.dictate(/*command=*/true);
  EXPECT_TRUE(field.waitForText(s.rewritten)) << field.text().toStdString();
  EXPECT_TRUE(s.realtime.connections().empty()) << "command mode is recognized one-shot";
  EXPECT_EQ(s.oneShotRequests().size(), 1);
  ASSERT_EQ(s.rewriteRequests().size(), 1);
  EXPECT_TRUE(s.rewriteRequests().first().body.contains(QString::fromUtf8("你好世界").toUtf8()));
}

TEST(ShellSession, ATerminalGetsOneLineWithItsPasteKey) {
  EndToEnd run(/*streaming=*/true);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  const QString command = QString::fromUtf8("echo 你好 tovrin");
  s.streamedTranscript = command;
  ASSERT_TRUE(app.launch());

  Desktop d;
  ASSERT_TRUE(setUserClipboard());
  QTemporaryDir dir;
  const QString out = dir.filePath("line");
  const QString script = QStringLiteral("IFS= read -r line; printf %s \"$line\" > '%1'").arg(out);
  Program terminal("lxterminal", {"--no-remote", "-e", "sh", "-c", script});
  const auto window = d.waitForApp("Lxterminal");
  ASSERT_TRUE(window) << "lxterminal never mapped a window";
  ASSERT_TRUE(d.focus(window->window));
  d.dictate();
  ASSERT_TRUE(app.waitForLog("注入结果：pasted", 30s));
  EXPECT_TRUE(userClipboardIsBack());
  runTool("xdotool", {"key", "--clearmodifiers", "Return"});
  QByteArray got;
  EXPECT_TRUE(waitUntil([&] {
    QFile f(out);
    if (f.open(QIODevice::ReadOnly)) got = f.readAll();
    return got == command.toUtf8();
  }, 5s)) << got.constData();
  EXPECT_TRUE(s.cleanupRequests().isEmpty()) << "terminals skip the model";
  EXPECT_EQ(s.realtime.connections().size(), 1u);
}

TEST(ShellSession, WithoutATrayTheMenuLivesInAWindow) {
  ASSERT_FALSE(tovrin::test::trayPresent());
  EndToEnd run(/*streaming=*/true, /*withTray=*/false);
  TovrinRun& app = run.app;
  ASSERT_TRUE(app.launch());
  EXPECT_TRUE(app.log().contains("桌面没有系统托盘"));
  EXPECT_TRUE(windowNamed("Tovrin"));
  // Closed through the window manager (Alt+F4 in openbox), as a user closes it, it comes
  // back with the next launch of the program.
  runTool("xdotool", {"search", "--onlyvisible", "--name", "^Tovrin$", "windowactivate", "--sync"});
  runTool("xdotool", {"key", "alt+F4"});
  EXPECT_TRUE(waitUntil([] { return runTool("xdotool", {"search", "--onlyvisible", "--name", "^Tovrin$"}).out.trimmed().isEmpty(); }, 5s));
  EXPECT_EQ(app.launchAgain(), 0);
  EXPECT_TRUE(windowNamed("Tovrin"));
  EXPECT_TRUE(windowNamed(QString::fromUtf8("Tovrin 设置")));
  EXPECT_EQ(app.terminate(), 0) << "SIGTERM ends it as the menu's quit does";
}

TEST(ShellSession, AFirstRunShowsOnlyTheGuideAndTheKeyWaitsForIt) {
  EndToEnd run(/*streaming=*/true, /*withTray=*/true, /*onboarded=*/false);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  s.streamedTranscript = kRaw;
  ASSERT_TRUE(app.launch(20s, /*ready=*/false));
  EXPECT_TRUE(app.waitForLog(QString::fromUtf8("首次使用：打开引导窗口")));
  EXPECT_TRUE(windowNamed(QString::fromUtf8("欢迎使用 Tovrin")));
  Desktop d;
  ChildField field;
  ASSERT_TRUE(d.focus(field.window()));
  d.dictate(/*command=*/false, /*listening=*/false);
  spin(2s);
  EXPECT_FALSE(app.log().contains("会话开始")) << "no key listener before the guide is finished";
  EXPECT_FALSE(app.log().contains("bootstrap: 就绪"));
  EXPECT_TRUE(s.realtime.connections().empty());
  EXPECT_TRUE(field.text().isEmpty());
  // A second launch brings the guide back, not the settings.
  EXPECT_EQ(app.launchAgain(), 0);
  spin(1s);
  EXPECT_FALSE(windowNamed(QString::fromUtf8("Tovrin 设置"), 500ms));
  EXPECT_TRUE(windowNamed(QString::fromUtf8("欢迎使用 Tovrin")));
}

// Launch to tray, idle CPU and resident memory of the app at rest (figures, not asserted).
// TOVRIN_IDLE_SECONDS sets the idle span (10 s by default; 60 for the full measurement).
TEST(ShellSession, MeasuresLaunchIdleCpuAndMemory) {
  EndToEnd run(/*streaming=*/true);
  TovrinRun& app = run.app;
  ASSERT_TRUE(app.launch());
  const int seconds = qEnvironmentVariableIsSet("TOVRIN_IDLE_SECONDS") ? qEnvironmentVariableIntValue("TOVRIN_IDLE_SECONDS") : 10;
  auto cpuTicks = [&] {
    QFile f(QStringLiteral("/proc/%1/stat").arg(app.pid()));
    if (!f.open(QIODevice::ReadOnly)) return -1LL;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();  // utime + stime
  };
  // "Key:" of /proc/<pid>/<file>, e.g. "51428 kB".
  auto procValue = [&](const char* file, const char* key) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(app.pid()).arg(QLatin1String(file)));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
      if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed();
    return QByteArray();
  };
  auto statusValue = [&](const char* key) { return procValue("status", key); };
  const double tick = double(::sysconf(_SC_CLK_TCK));
  const long long atReady = cpuTicks();
  spin(2s);  // the self-check and the launch's own work end
  const long long before = cpuTicks();
  const auto wallStart = std::chrono::steady_clock::now();
  spin(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const long long after = cpuTicks();
  ASSERT_GE(before, 0);
  const double cpu = double(after - before) / tick;
  std::printf("tovrin: launch to tray %.0f ms wall from exec (%d ms inside the process), %.2f s CPU until ready; "
              "idle %.1f s wall, %.3f s CPU (%.2f %%); VmRSS %s, VmHWM %s\n",
              app.launchWallMs(), app.launchToTrayMs().value_or(-1), double(atReady) / tick, wall, cpu,
              100.0 * cpu / wall, statusValue("VmRSS:").constData(), statusValue("VmHWM:").constData());
  // Most of the resident set is shared libraries and fonts that other programs map too: the
  // anonymous part is the app's own, PSS its fair share of the rest.
  std::printf("tovrin: idle memory: Rss %s (anonymous %s, file-backed %s), Pss %s\n",
              procValue("smaps_rollup", "Rss:").constData(), procValue("smaps_rollup", "Anonymous:").constData(),
              statusValue("RssFile:").constData(), procValue("smaps_rollup", "Pss:").constData());
  std::fflush(stdout);
  EXPECT_EQ(app.terminate(), 0);
}

// ---- The tray as it comes and goes (trayer started, killed and started again).

namespace {

constexpr int kTrayerWidth = 120;  // as TrayHost starts it, at the top right

bool menuWindowVisible() { return visibleWindowNamed("Tovrin").has_value(); }

// The app's icon sits inside trayer (rather than nowhere, or in a window of its own).
bool iconInTrayer(qint64 pid) {
  const std::optional<QRect> icon = trayIconOf(pid);
  if (!icon) return false;
  const QList<QByteArray> size = runTool("xdotool", {"getdisplaygeometry"}).out.trimmed().split(' ');
  const int width = size.value(0).toInt();
  return icon->left() >= width - kTrayerWidth && icon->right() < width && icon->top() >= 0 && icon->bottom() < 64;
}

// The window manager's stacking order, bottom to top.
QList<std::uint64_t> stacking() {
  QList<std::uint64_t> order;
  const QByteArray out = runTool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).out;
  const qsizetype hash = out.indexOf('#');
  if (hash < 0) return order;
  for (const QByteArray& id : out.mid(hash + 1).split(','))
    order << id.trimmed().toULongLong(nullptr, 16);
  return order;
}

// `upper` is stacked above `lower`.
bool stackedAbove(const QString& upper, const QString& lower) {
  const auto up = visibleWindowNamed(upper);
  const auto low = visibleWindowNamed(lower);
  if (!up || !low) return false;
  const QList<std::uint64_t> order = stacking();
  return order.indexOf(*up) > order.indexOf(*low) && order.indexOf(*low) >= 0;
}

// How long `done` took to come true (or nothing within `limit`), for the figures.
std::optional<double> msUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto start = std::chrono::steady_clock::now();
  if (!waitUntil(done, limit)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(ShellSession, TheMenuFollowsATrayThatGoesAndComesBack) {
  EndToEnd run(/*streaming=*/true);
  TovrinRun& app = run.app;
  ASSERT_TRUE(run.tray->running());
  ASSERT_TRUE(app.launch());
  ASSERT_TRUE(waitUntil([&] { return iconInTrayer(app.pid()); }, 10s));
  EXPECT_FALSE(menuWindowVisible());

  // The panel dies: the menu window shows on its own, no relaunch needed.
  run.tray.reset();
  const auto lost = msUntil(menuWindowVisible);
  ASSERT_TRUE(lost) << "no window took the menu over from the lost tray";
  EXPECT_TRUE(app.log().contains("系统托盘不见了"));

  // A relaunch now opens the settings above that window, not behind it.
  EXPECT_EQ(app.launchAgain(), 0);
  ASSERT_TRUE(windowNamed(QString::fromUtf8("Tovrin 设置")));
  EXPECT_TRUE(waitUntil([] { return stackedAbove(QString::fromUtf8("Tovrin 设置"), "Tovrin"); }, 5s));

  // The panel returns: the icon goes back into it and the window hides.
  run.tray = std::make_unique<TrayHost>();
  ASSERT_TRUE(run.tray->running());
  const auto back = msUntil([&] { return iconInTrayer(app.pid()) && !menuWindowVisible(); });
  EXPECT_TRUE(back) << "the icon did not go back into the tray";
  EXPECT_TRUE(app.log().contains("系统托盘出现了"));
  std::printf("tovrin: tray gone → menu window shown %.0f ms; tray back → icon docked, window hidden %.0f ms\n",
              lost.value_or(-1), back.value_or(-1));
  std::fflush(stdout);

  // The icon in the new tray works: its menu quits the app.
  ASSERT_TRUE(chooseFromTrayMenu(app.pid(), 0));
  EXPECT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 15s));
  EXPECT_EQ(app.process().exitCode(), 0);
}

TEST(ShellSession, ATrayThatComesLongAfterLaunchIsUsed) {
  ASSERT_FALSE(tovrin::test::trayPresent());
  EndToEnd run(/*streaming=*/true, /*withTray=*/false);
  TovrinRun& app = run.app;
  ASSERT_TRUE(app.launch());
  EXPECT_TRUE(app.log().contains("菜单小窗口已显示")) << "the launch says what it showed";
  EXPECT_FALSE(app.log().contains("托盘已显示")) << "no tray was shown";
  EXPECT_TRUE(menuWindowVisible());
  // Nothing looks for the tray on a clock, so any delay takes the same path; this one
  // outlasts the launch's own work.
  spin(6s);
  run.tray = std::make_unique<TrayHost>();
  ASSERT_TRUE(run.tray->running());
  const auto took = msUntil([&] { return iconInTrayer(app.pid()) && !menuWindowVisible(); });
  EXPECT_TRUE(took) << "the late tray was not used";
  std::printf("tovrin: a tray started 6 s after launch holds the icon %.0f ms later\n", took.value_or(-1));
  std::fflush(stdout);
}

TEST(ShellSession, WithoutATrayTheGuideIsANormalWindowRaisedAboveTheMenuWindow) {
  EndToEnd run(/*streaming=*/true, /*withTray=*/false, /*onboarded=*/false);
  TovrinRun& app = run.app;
  ASSERT_TRUE(app.launch(20s, /*ready=*/false));
  const QString guide = QString::fromUtf8("欢迎使用 Tovrin");
  ASSERT_TRUE(windowNamed(guide));
  ASSERT_TRUE(windowNamed("Tovrin"));
  EXPECT_TRUE(waitUntil([&] { return stackedAbove(guide, "Tovrin"); }, 5s)) << "the guide opens above the menu window";
  const auto id = visibleWindowNamed(guide);
  ASSERT_TRUE(id);
  const QByteArray states = runTool("xprop", {"-id", QString::number(*id), "_NET_WM_STATE"}).out;
  EXPECT_FALSE(states.contains("_NET_WM_STATE_ABOVE")) << states.constData();
  // The user brings the menu window up, then opens the app again: the guide comes back on top.
  runTool("xdotool", {"search", "--onlyvisible", "--name", "^Tovrin$", "windowactivate", "--sync"});
  ASSERT_TRUE(waitUntil([&] { return stackedAbove("Tovrin", guide); }, 5s)) << "a normal guide lets other windows over it";
  EXPECT_EQ(app.launchAgain(), 0);
  EXPECT_TRUE(waitUntil([&] { return stackedAbove(guide, "Tovrin"); }, 5s));
}

// ---- A paste or a retry chosen while a window of ours has the focus: the text goes to
// the app the user was last in, never into our window.

namespace {

struct OurWindowCase {
  const char* name;
  bool withTray;       // the menu in trayer, else in the window standing in for the tray
  const char* window;  // the window of ours that the user clicked into
};

void PrintTo(const OurWindowCase& c, std::ostream* os) { *os << c.name; }

class OurWindowInFront : public testing::TestWithParam<OurWindowCase> {};

// Clicks the title bar of our window `title` (as a user brings it up), until it is active.
bool clickInto(const QString& title) {
  const auto id = visibleWindowNamed(title);
  if (!id) return false;
  const QRect r = geometryOf(QString::number(*id));
  return clickAt(QPoint(r.left() + r.width() / 3, r.top() - 8)) && waitUntil([&] {
           return runTool("xdotool", {"getactivewindow"}).out.trimmed().toULongLong() == *id;
         }, 5s);
}

bool saysLast(TovrinRun& app, const QString& outcome, qsizetype from) {
  return app.waitForLog(QString::fromUtf8("上次：") + outcome + "\n", 30s, from);
}

}  // namespace

TEST_P(OurWindowInFront, PasteLastAndARetryGoToTheAppTheUserWasLastIn) {
  const OurWindowCase c = GetParam();
  if (!c.withTray) {
    ASSERT_FALSE(tovrin::test::trayPresent());
  }
  EndToEnd run(/*streaming=*/false, c.withTray);
  LoopbackServices& s = run.services;
  TovrinRun& app = run.app;
  s.oneShotTranscript = kRaw;
  s.cleaned = kCleaned;
  ASSERT_TRUE(app.launch());
  const QString ours = QString::fromUtf8(c.window);
  if (c.withTray) {
    EXPECT_EQ(app.launchAgain(), 0);  // opens the settings
    ASSERT_TRUE(windowNamed(ours));
  }

  Desktop d;
  ChildField field;
  auto clearField = [&] {
    ASSERT_TRUE(d.focus(field.window()));
    runTool("xdotool", {"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    ASSERT_TRUE(field.waitForText(QString(), 5s));
  };
  // The user clicks into our window, opens the menu there (or in the tray) and picks
  // the item `fromBottom` places above its end.
  auto pickInOurWindow = [&](int fromBottom) {
    ASSERT_TRUE(clickInto(ours)) << "our window never got the focus";
    if (c.withTray) {
      ASSERT_TRUE(chooseFromTrayMenu(app.pid(), fromBottom));
      return;
    }
    const QRect r = geometryOf(QString::number(*visibleWindowNamed(ours)));
    ASSERT_TRUE(clickOpensMenu(app.pid(), QPoint(r.right() - 30, r.center().y()))) << "the window's \"菜单\" button";
    ASSERT_TRUE(pickFromMenu(app.pid(), fromBottom));
  };

  ASSERT_TRUE(d.focus(field.window()));
  d.dictate();
  ASSERT_TRUE(field.waitForText(kCleaned)) << field.text().toStdString();
  clearField();

  // "粘贴上一条" (from the bottom: quit, settings, history, paste raw, paste last).
  qsizetype from = app.logSize();
  pickInOurWindow(4);
  EXPECT_TRUE(field.waitForText(kCleaned, 10s)) << field.text().toStdString();
  EXPECT_TRUE(saysLast(app, QString::fromUtf8("已粘贴上一条"), from));
  EXPECT_FALSE(app.log().mid(from).contains(QString::fromUtf8("文本留在剪贴板")));
  EXPECT_EQ(s.oneShotRequests().size(), 1) << "pasting again asks nobody";

  // A take whose recognition fails is kept; retried from our window once the service is back.
  clearField();
  s.oneShotStatus = 500;
  from = app.logSize();
  d.dictate();
  ASSERT_TRUE(saysLast(app, QString::fromUtf8("转写失败，已保存录音可重试"), from));
  ASSERT_EQ(app.rescueFiles().size(), 1) << "the take is kept for a retry";
  EXPECT_TRUE(field.text().isEmpty());
  s.oneShotStatus = 200;
  // The recording is kept until its text is pasted: it is still there while the model
  // cleans the retried text up, the last step before the paste. It may go as soon as the
  // paste is done, before the field has shown the text (the target repaints, and tells
  // us, in its own time): the field is checked for the text, not for the order.
  int cleanups = 0;
  int cleanupsWithTheRecording = 0;
  s.onCleanup = [&] {
    ++cleanups;
    if (app.rescueFiles().size() == 1) ++cleanupsWithTheRecording;
  };
  from = app.logSize();
  pickInOurWindow(1);  // from the bottom: quit, "重试上一条听写（1 条待处理）"
  EXPECT_TRUE(field.waitForText(kCleaned, 30s)) << field.text().toStdString();
  EXPECT_TRUE(waitUntil([&] { return app.rescueFiles().isEmpty(); }, 10s)) << "a delivered retry deletes the recording";
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(cleanupsWithTheRecording, 1) << "the recording went before its text was pasted";
  s.onCleanup = nullptr;
  EXPECT_TRUE(saysLast(app, QString::fromUtf8("重试成功"), from));
  EXPECT_EQ(s.oneShotRequests().size(), 3);
  EXPECT_TRUE(waitUntil([&] { return lastHistoryLine(app).contains(kCleaned); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(ShellSession, OurWindowInFront,
                         testing::Values(OurWindowCase{"NoTrayFallbackWindow", false, "Tovrin"},
                                         OurWindowCase{"TraySettingsWindow", true, "Tovrin 设置"}),
                         [](const testing::TestParamInfo<OurWindowCase>& info) { return std::string(info.param.name); });
