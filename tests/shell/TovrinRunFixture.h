#pragma once
// The real `tovrin` binary in the headless session, for the end-to-end runs: a private
// HOME and XDG folders, providers pointing at loopback services hosted by the test, a
// key in the session's Secret Service, onboarding already done, and its log captured.
#include <QByteArray>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "clients/LoopbackHttpServer.h"
#include "clients/LoopbackRealtimeServer.h"

namespace tovrin::test {

// The recognition and language-model services, scripted per test. One HTTP server takes
// both: a request carrying audio is one-shot recognition, a two-message one is the
// command-mode rewrite, anything else is cleanup.
struct LoopbackServices {
  LoopbackHttpServer http;
  LoopbackRealtimeServer realtime;

  QString streamedTranscript;   // the realtime service's final text
  QString oneShotTranscript;    // what one-shot recognition answers
  int oneShotStatus = 200;
  QString cleaned;              // the cleanup's answer
  int cleanupStatus = 200;      // 500: an empty error reply
  QString rewritten;            // the command-mode answer
  std::function<void()> onCleanup;  // runs as a cleanup request arrives, before its answer

  LoopbackServices();
  // Requests of each kind so far.
  QList<RecordedRequest> oneShotRequests() const;
  QList<RecordedRequest> cleanupRequests() const;
  QList<RecordedRequest> rewriteRequests() const;
  // The number of messages in a chat request.
  static int messageCount(const RecordedRequest& r);
};

// A request that carries audio: one-shot recognition.
bool carriesAudio(const RecordedRequest& r);
// A chat-completions answer (status 200) whose message is `content`.
ScriptedReply chatAnswer(const QString& content);

class TovrinRun {
 public:
  explicit TovrinRun(LoopbackServices& services);
  ~TovrinRun();  // stops the app (SIGTERM) and removes the key it was given

  // Writes settings, providers and, unless this is to be a first run, the onboarding
  // flag and the key.
  void prepare(bool streaming, bool onboarded = true);
  // Starts the binary; true once its tray (or the window standing in) shows and the key
  // listener runs (with `ready` false: once the tray shows). The limits here are generous:
  // on a loaded machine a launch takes seconds.
  bool launch(std::chrono::milliseconds limit = std::chrono::seconds(60), bool ready = true);
  // Starts another launch of the same binary with the same environment; its exit code.
  int launchAgain(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the log holds `line` (after `from`, an offset into the log).
  bool waitForLog(const QString& line, std::chrono::milliseconds limit = std::chrono::seconds(20), qsizetype from = 0);
  QString log() const { return QString::fromUtf8(log_); }
  qsizetype logSize() const { return log_.size(); }
  // Asks the app to end (SIGTERM) and returns its exit code (-1 when it had to be killed).
  int terminate();
  QProcess& process() { return *process_; }
  qint64 pid() const;
  // Milliseconds from the process start to its tray being shown (its own log line).
  std::optional<int> launchToTrayMs() const;
  // Milliseconds from starting the process here to reading that line.
  double launchWallMs() const { return launchWallMs_; }

  QString dataRoot() const;
  QStringList historyLines() const;
  QStringList rescueFiles() const;
  // The environment the app runs in.
  QProcessEnvironment environment() const;
  // Sets `name` in that environment (e.g. another session bus), for the next launch.
  void setEnvironment(const QString& name, const QString& value) { extraEnvironment_.insert(name, value); }

 private:
  LoopbackServices& services_;
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  QByteArray log_;
  double launchWallMs_ = 0;
  QProcessEnvironment extraEnvironment_;
};

// The path of the built `tovrin` binary next to the test binaries.
QString tovrinBinary();

// Plays speech (espeak-ng) into the session's null sink, whose monitor is the microphone.
// Returns once it has been played.
bool speakIntoMicrophone(const QString& text);

class XTestKeys;

// Holds right Alt (with left Shift first for command mode) while espeak-ng speaks into
// the microphone, from the moment the app records (unless it is not to listen: then
// after a short hold), and lets go. False when the app never recorded (while it was to
// listen) or the speech did not play.
bool holdKeyAndSpeak(XTestKeys& keys, bool command = false, bool listening = true);
// Some client records from the session's microphone.
bool recordingFromMicrophone();

// Where the window `id` shows on the screen (its client area; xwininfo, as xdotool
// counts a window manager's frame twice).
QRect geometryOf(const QString& id);
// The window of `pid` that sits in the tray: the small mapped one.
std::optional<QRect> trayIconOf(qint64 pid);
bool clickAt(const QPoint& p);

// A menu of the app `pid` is on the screen and takes the keys typed now: its popup
// window is mapped and holds the keyboard (else keys go to the focused window, which may
// be another app's, until the popup's grab lands).
bool menuReady(qint64 pid);
// Picks, in a menu of the app `pid` just popped up, the item `fromBottom` places above
// the end of its enabled items (0: "退出 Tovrin"), as a keyboard user would, once the
// menu takes the keys.
bool pickFromMenu(qint64 pid, int fromBottom);
// Clicks at `at` (a tray icon, a "菜单" button) until a menu of `pid` shows, then waits
// until it takes the keys.
bool clickOpensMenu(qint64 pid, const QPoint& at);
// Opens the tray menu with a left click on the icon and picks an item as pickFromMenu does.
bool chooseFromTrayMenu(qint64 pid, int fromBottom);

// A tray host (trayer) on the test display for as long as it lives.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  bool running() const;

 private:
  QProcess process_;
};

// A StatusNotifier host on the test display and session bus for as long as it lives:
// xfce4-panel (Debian's default configuration, a dark panel at the top; a settings daemon
// is started for it unless one runs), whose systray hosts StatusNotifierItems (and
// XEmbed icons).
class StatusNotifierHost {
 public:
  StatusNotifierHost();
  ~StatusNotifierHost();
  // True once org.kde.StatusNotifierWatcher is on the bus with a host registered.
  bool waitUntilReady() const;

 private:
  QProcess settings_;
  QProcess panel_;
};

// True while some client owns the system tray selection of screen 0.
bool trayPresent();
// True while some client owns the selection `name`.
bool selectionOwned(const char* name);

// Whether a visible window titled exactly `title` shows up within `limit`.
// (Generous by default: a loaded machine.)
bool windowNamed(const QString& title, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The first visible window titled exactly `title`, now.
std::optional<std::uint64_t> visibleWindowNamed(const QString& title);

// A clipboard manager as X11 desktops share one, on a thread and
// X connection of its own: it owns CLIPBOARD_MANAGER, answers a quitting app's
// SAVE_TARGETS request once it has fetched the clipboard's text, and takes the clipboard
// over when that app has gone. (xfce4-clipman, the manager of the injection tests, never
// answers SAVE_TARGETS and on a busy machine often fails to take a quitting app's
// clipboard over, whichever the app: it cannot judge ours there.)
class ClipboardKeeper {
 public:
  ClipboardKeeper();
  ~ClipboardKeeper();  // stops the thread and closes its connection
  // True once it holds CLIPBOARD_MANAGER.
  bool waitUntilReady() const;
  // SAVE_TARGETS requests answered with the clipboard's text saved.
  int saves() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tovrin::test
