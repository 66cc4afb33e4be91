// The loopback services, the HTTP and realtime fixtures they stand on, the X tools, and
// the running app (Xlib's macros last: they clash with Qt's headers).
#include "clients/LoopbackHttpServerFixture.cpp"
#include "clients/LoopbackRealtimeServerFixture.cpp"
#include "platform/ToolRunnerFixture.cpp"
#include "desktop/XTestKeysFixture.cpp"

#include "shell/TovrinRunFixture.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/KeychainSecretStore.h"
#include "stores/Keychain.h"
#include "stores/ProviderStore.h"
#include "stores/SettingsStore.h"
#include "support/TestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tovrin::test {

namespace {

QJsonObject chatReply(const QString& content) {
  return QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0},
                                                        {"message", QJsonObject{{"role", "assistant"}, {"content", content}}},
                                                        {"finish_reason", "stop"}}}},
                     {"usage", QJsonObject{{"prompt_tokens", 700}, {"completion_tokens", 12}}}};
}

ScriptedReply jsonReply(int status, const QJsonObject& body) {
  return ScriptedReply::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

}  // namespace

bool carriesAudio(const RecordedRequest& r) { return r.body.contains("data:audio/wav;base64,"); }
ScriptedReply chatAnswer(const QString& content) { return jsonReply(200, chatReply(content)); }

int LoopbackServices::messageCount(const RecordedRequest& r) {
  return QJsonDocument::fromJson(r.body).object().value("messages").toArray().size();
}

LoopbackServices::LoopbackServices() {
  http.handle([this](const RecordedRequest& r) {
    if (carriesAudio(r)) {
      if (oneShotStatus != 200) return ScriptedReply::json(oneShotStatus, QByteArray());
      return jsonReply(200, chatReply(oneShotTranscript));
    }
    if (messageCount(r) == 2) return jsonReply(200, chatReply(rewritten));
    if (onCleanup) onCleanup();
    if (cleanupStatus != 200) return ScriptedReply::json(cleanupStatus, QByteArray());
    return jsonReply(200, chatReply(cleaned));
  });
  realtime.onFrame = [this](RealtimeConnection& c, const QJsonObject& e) {
    LoopbackRealtimeServer::acceptOnUpdate(c, e);
    if (e.value("type").toString() == "session.finish") {
      c.send(QJsonObject{{"type", "conversation.item.input_audio_transcription.completed"},
                         {"transcript", streamedTranscript}});
      c.send(QJsonObject{{"type", "session.finished"}});
    }
  };
}

QList<RecordedRequest> LoopbackServices::oneShotRequests() const {
  QList<RecordedRequest> out;
  for (const auto& r : http.requests())
    if (carriesAudio(r)) out << r;
  return out;
}
QList<RecordedRequest> LoopbackServices::cleanupRequests() const {
  QList<RecordedRequest> out;
  for (const auto& r : http.requests())
    if (!carriesAudio(r) && messageCount(r) != 2) out << r;
  return out;
}
QList<RecordedRequest> LoopbackServices::rewriteRequests() const {
  QList<RecordedRequest> out;
  for (const auto& r : http.requests())
    if (!carriesAudio(r) && messageCount(r) == 2) out << r;
  return out;
}

QString tovrinBinary() {
#ifdef TOVRIN_BINARY
  return QStringLiteral(TOVRIN_BINARY);
#else
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../Tovrin/tovrin");
#endif
}

TovrinRun::TovrinRun(LoopbackServices& services) : services_(services) {
  for (const char* sub : {"home", "config", "data", "cache", "run"}) QDir(dir_.path()).mkpath(sub);
  QFile::setPermissions(dir_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TovrinRun::~TovrinRun() {
  terminate();
  KeychainSecretStore keychain;
  runTask(keychain.remove(Keychain::kService, QStringLiteral("dashscope")));
}

QString TovrinRun::dataRoot() const { return dir_.filePath("data/Tovrin"); }

QProcessEnvironment TovrinRun::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The session's sound server keeps its socket and cookie under the real runtime
  // folder and home: point at them before those move.
  const QString runtime = env.value("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && !env.contains("PULSE_SERVER")) env.insert("PULSE_SERVER", "unix:" + runtime + "/pulse/native");
  const QString cookie = env.value("HOME") + "/.config/pulse/cookie";
  if (QFile::exists(cookie) && !env.contains("PULSE_COOKIE")) env.insert("PULSE_COOKIE", cookie);
  env.insert("HOME", dir_.filePath("home"));
  env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
  env.insert("XDG_DATA_HOME", dir_.filePath("data"));
  env.insert("XDG_CACHE_HOME", dir_.filePath("cache"));
  env.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
  QUrl ws = services_.realtime.url();
  ws.setQuery(QString());
  env.insert("TOVRIN_REALTIME_ENDPOINT", ws.toString());
  env.insert("QT_LOGGING_RULES", "com.tovrin.*=true");
  env.remove("QT_QPA_PLATFORM");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert(extraEnvironment_);
  return env;
}

void TovrinRun::prepare(bool streaming, bool onboarded) {
  const QString root = dataRoot();
  {
    SettingsStore settings(root);
    SettingsSnapshot s = settings.settings();
    s.streamingEnabled = streaming;
    settings.setSettings(s);
    settings.save();
  }
  { ProviderStore seed(root); }
  // Every configured service points at the loopback server.
  QFile file(root + "/providers.json");
  file.open(QIODevice::ReadOnly);
  QJsonObject payload = QJsonDocument::fromJson(file.readAll()).object();
  file.close();
  const QString base = services_.http.url("/v1").toString();
  for (const char* list : {"llm", "asr"}) {
    if (!payload.contains(list)) continue;
    QJsonArray entries = payload.value(list).toArray();
    for (auto&& e : entries) {
      QJsonObject o = e.toObject();
      o["baseURL"] = base;
      e = o;
    }
    payload[list] = entries;
  }
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(QJsonDocument(payload).toJson());
  file.close();
  if (!onboarded) return;

  QSettings flag(dir_.filePath("config/Tovrin/Tovrin.conf"), QSettings::IniFormat);
  flag.setValue("tovrin.onboardingDone", true);
  flag.sync();

  KeychainSecretStore keychain;
  runTask(keychain.write(Keychain::kService, QStringLiteral("dashscope"), "sk-e2e"));
}

bool TovrinRun::launch(std::chrono::milliseconds limit, bool ready) {
  process_ = std::make_unique<QProcess>();
  process_->setProcessEnvironment(environment());
  process_->setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(process_.get(), &QProcess::readyRead, [this] {
    const QByteArray chunk = process_->readAll();
    log_ += chunk;
    std::fwrite(chunk.constData(), 1, chunk.size(), stderr);
  });
  const auto started = std::chrono::steady_clock::now();
  process_->start(tovrinBinary(), {});
  if (!process_->waitForStarted(5000)) return false;
  // The icon in a tray, or without one the window that holds the menu.
  const QByteArray inTray = QStringLiteral("托盘已显示").toUtf8();
  const QByteArray inWindow = QStringLiteral("菜单小窗口已显示").toUtf8();
  const bool shown = waitUntil([&] { return log_.contains(inTray) || log_.contains(inWindow); }, limit);
  launchWallMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!ready || !shown) return shown;
  return waitForLog(QStringLiteral("event tap 已启动"), limit) &&
         waitForLog(QStringLiteral("bootstrap: 就绪"), limit);
}

int TovrinRun::launchAgain(std::chrono::milliseconds limit) {
  QProcess second;
  second.setProcessEnvironment(environment());
  second.setProcessChannelMode(QProcess::ForwardedChannels);
  second.start(tovrinBinary(), {});
  if (!second.waitForStarted(5000)) return -1;
  if (!waitUntil([&] { return second.state() == QProcess::NotRunning; }, limit)) {
    second.kill();
    second.waitForFinished(3000);
    return -1;
  }
  return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

bool TovrinRun::waitForLog(const QString& line, std::chrono::milliseconds limit, qsizetype from) {
  const QByteArray needle = line.toUtf8();
  return waitUntil([&] { return log_.indexOf(needle, from) >= 0; }, limit);
}

int TovrinRun::terminate() {
  if (!process_ || process_->state() == QProcess::NotRunning) {
    return process_ && process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
  }
  ::kill(pid_t(process_->processId()), SIGTERM);
  if (!waitUntil([&] { return process_->state() == QProcess::NotRunning; }, std::chrono::seconds(10))) {
    process_->kill();
    process_->waitForFinished(3000);
    return -1;
  }
  return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

qint64 TovrinRun::pid() const { return process_ ? process_->processId() : 0; }

std::optional<int> TovrinRun::launchToTrayMs() const {
  static const QRegularExpression re(QStringLiteral("托盘已显示（启动后 (\\d+) ms）"));
  const auto m = re.match(log());
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toInt();
}

QStringList TovrinRun::historyLines() const {
  QFile f(dataRoot() + "/history.noindex/history.jsonl");
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.trimmed().isEmpty()) out << QString::fromUtf8(line);
  return out;
}

QStringList TovrinRun::rescueFiles() const {
  return QDir(dataRoot() + "/rescue.noindex").entryList({"*.wav"}, QDir::Files);
}

bool recordingFromMicrophone() {
  return !runTool("pactl", {"list", "short", "source-outputs"}).out.trimmed().isEmpty();
}

bool holdKeyAndSpeak(XTestKeys& keys, bool command, bool listening) {
  using namespace std::chrono_literals;
  const unsigned ralt = keys.keycodeAt("RALT");
  const unsigned shift = keys.keycodeAt("LFSH");
  if (command) keys.press(shift);
  keys.press(ralt);
  bool ok = true;
  if (listening) {
    // Generous: on a loaded machine the recording can take seconds to start.
    ok = waitUntil(recordingFromMicrophone, 30s);
  } else {
    spin(400ms);  // nothing is to listen: there is no event to wait for
  }
  ok = speakIntoMicrophone("testing one two three, this is a dictation test") && ok;
  spin(300ms);  // the speech's tail reaches the app's capture
  keys.release(ralt);
  if (command) keys.release(shift);
  return ok;
}

QRect geometryOf(const QString& id) {
  const auto info = runTool("xwininfo", {"-id", id});
  QMap<QString, int> v;
  for (const QByteArray& line : info.out.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) v[QString::fromLatin1(line.left(colon).trimmed())] = line.mid(colon + 1).trimmed().toInt();
  }
  return QRect(v.value("Absolute upper-left X"), v.value("Absolute upper-left Y"), v.value("Width"), v.value("Height"));
}

std::optional<QRect> trayIconOf(qint64 pid) {
  const auto found = runTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
  for (const QByteArray& id : found.out.split('\n')) {
    if (id.trimmed().isEmpty()) continue;
    const QRect r = geometryOf(QString::fromLatin1(id.trimmed()));
    if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) return r;
  }
  return std::nullopt;
}

bool clickAt(const QPoint& p) {
  return runTool("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"}).exitCode == 0;
}

namespace {

// Where a popup window of `pid` shows, once one is mapped: one that the window manager
// does not manage, other than the HUD, a tooltip or the XEmbed tray icon (Qt gives the
// windows that bypass the window manager, the icon's among them, a type of their own; a
// popup it types as a normal window).
std::optional<QRect> popupMenuShown(qint64 pid) {
  const auto found = runTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
  for (const QByteArray& id : found.out.split('\n')) {
    if (id.trimmed().isEmpty()) continue;
    const QString window = QString::fromLatin1(id.trimmed());
    const QByteArray info = runTool("xwininfo", {"-id", window}).out;
    if (!info.contains("Override Redirect State: yes") || info.contains("\"Tovrin HUD\"")) continue;
    const QByteArray types = runTool("xprop", {"-id", window, "_NET_WM_WINDOW_TYPE"}).out;
    if (!types.contains("TOOLTIP") && !types.contains("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE")) return geometryOf(window);
  }
  return std::nullopt;
}

// A point of the screen away from `popup`: the corner farthest from its centre.
QPoint awayFrom(const QRect& popup) {
  const QList<QByteArray> size = runTool("xdotool", {"getdisplaygeometry"}).out.trimmed().split(' ');
  const int width = size.value(0).toInt();
  const int height = size.value(1).toInt();
  return QPoint(popup.center().x() < width / 2 ? width - 1 : 0, popup.center().y() < height / 2 ? height - 1 : 0);
}

bool keyboardGrabbed();

}  // namespace

bool menuReady(qint64 pid) { return popupMenuShown(pid).has_value() && keyboardGrabbed(); }

bool pickFromMenu(qint64 pid, int fromBottom) {
  using namespace std::chrono_literals;
  std::optional<QRect> popup;
  // Generous: on a loaded machine the menu can take seconds to show.
  if (!waitUntil([&] { return (popup = popupMenuShown(pid)).has_value() && keyboardGrabbed(); }, 30s)) return false;
  // The pointer leaves the menu first: a menu opened from the tray shows at the pointer,
  // and a pointer over a row makes it the current one the moment it moves. One command,
  // so the popup, which holds the pointer and the keyboard, has the move before the keys.
  const QPoint away = awayFrom(*popup);
  QStringList steps{"mousemove", QString::number(away.x()), QString::number(away.y()), "key"};
  for (int i = 0; i <= fromBottom; ++i) steps << "Up";
  steps << "Return";
  return runTool("xdotool", steps).exitCode == 0;
}

bool clickOpensMenu(qint64 pid, const QPoint& at) {
  using namespace std::chrono_literals;
  if (!clickAt(at)) return false;
  // A click that never opened anything (seen once on a loaded machine) is given once
  // more; one that opened the popup is not, or it would close it again.
  if (!waitUntil([&] { return popupMenuShown(pid).has_value(); }, 10s)) {
    std::fprintf(stderr, "clickOpensMenu: no popup after the click at %d,%d; clicking once more\n", at.x(), at.y());
    if (!clickAt(at)) return false;
  }
  // Generous: on a loaded machine the menu can take seconds to show.
  if (waitUntil([&] { return menuReady(pid); }, 30s)) return true;
  std::fprintf(stderr, "clickOpensMenu: popup %s, keyboard %s\n", popupMenuShown(pid) ? "shown" : "not shown",
               keyboardGrabbed() ? "grabbed" : "not grabbed");
  return false;
}

bool chooseFromTrayMenu(qint64 pid, int fromBottom) {
  using namespace std::chrono_literals;
  std::optional<QRect> icon;
  if (!waitUntil([&] { return (icon = trayIconOf(pid)).has_value(); }, 10s)) return false;
  return clickOpensMenu(pid, icon->center()) && pickFromMenu(pid, fromBottom);
}

bool speakIntoMicrophone(const QString& text) {
  QProcess speak;
  QProcess play;
  speak.setStandardOutputProcess(&play);
  speak.start("espeak-ng", {"-v", "en", "-s", "160", "--stdout", text});
  play.start("paplay", {"--device=tovrin_null"});
  if (!speak.waitForStarted(5000) || !play.waitForStarted(5000)) return false;
  const bool done = waitUntil([&] { return play.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
  speak.waitForFinished(1000);
  return done && play.exitCode() == 0;
}

TrayHost::TrayHost() {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.setStandardOutputFile(QProcess::nullDevice());
  process_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                            "--height", "28", "--SetDockType", "true", "--transparent", "false"});
  waitUntil([] { return trayPresent(); }, std::chrono::seconds(30));  // generous: a loaded machine
}

TrayHost::~TrayHost() {
  process_.terminate();
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
  waitUntil([] { return !trayPresent(); }, std::chrono::seconds(5));
}

StatusNotifierHost::StatusNotifierHost() {
  // The session's own configuration folder (private to the session): a settings daemon
  // that the bus started for another program (a clipboard manager's) reads it too.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString config = env.value("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  const QString channels = config + "/xfce4/xfconf/xfce-perchannel-xml";
  QDir().mkpath(channels);
  if (!QFile::exists(channels + "/xfce4-panel.xml"))
    QFile::copy("/etc/xdg/xfce4/panel/default.xml", channels + "/xfce4-panel.xml");
  env.insert("XDG_CURRENT_DESKTOP", "XFCE");
  for (QProcess* p : {&settings_, &panel_}) {
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
  }
  auto onTheBus = [] {
    return runTool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.xfce.Xfconf"})
        .out.contains("boolean true");
  };
  // The panel reads its layout through the settings daemon.
  if (!onTheBus()) {
    settings_.start("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", {});
    // Generous: a panel that starts before the daemon is on the bus keeps its defaults.
    waitUntil(onTheBus, std::chrono::seconds(30));
  }
  // A process group of its own: the plugins' wrapper processes end with it.
  panel_.setChildProcessModifier([] { ::setpgid(0, 0); });
  panel_.start("xfce4-panel", {});
}

StatusNotifierHost::~StatusNotifierHost() {
  if (panel_.state() != QProcess::NotRunning) {
    const pid_t group = pid_t(panel_.processId());
    ::kill(-group, SIGTERM);
    if (!panel_.waitForFinished(5000)) ::kill(-group, SIGKILL);
    panel_.waitForFinished(3000);
  }
  if (settings_.state() != QProcess::NotRunning) {
    settings_.terminate();
    if (!settings_.waitForFinished(3000)) settings_.kill();
    settings_.waitForFinished(3000);
  }
  waitUntil([] { return !trayPresent(); }, std::chrono::seconds(5));
}

bool StatusNotifierHost::waitUntilReady() const {
  return waitUntil(
      [] {
        // dbus-send, not busctl: busctl comes with systemd, which a desktop need not have.
        return runTool("dbus-send", {"--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                                     "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                                     "string:org.kde.StatusNotifierWatcher",
                                     "string:IsStatusNotifierHostRegistered"})
            .out.contains("boolean true");
      },
      std::chrono::seconds(30));
}

bool TrayHost::running() const { return process_.state() == QProcess::Running && trayPresent(); }

bool trayPresent() { return selectionOwned("_NET_SYSTEM_TRAY_S0"); }

bool windowNamed(const QString& title, std::chrono::milliseconds limit) {
  return waitUntil(
      [&] { return !runTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).out.trimmed().isEmpty(); },
      limit);
}

std::optional<std::uint64_t> visibleWindowNamed(const QString& title) {
  const QByteArray out = runTool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).out.trimmed();
  if (out.isEmpty()) return std::nullopt;
  return out.split('\n').first().trimmed().toULongLong();
}

struct ClipboardKeeper::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, manager = 0, saveTargets = 0, targets = 0, utf8 = 0, property = 0;
  int fixesEventBase = 0;
  std::optional<XSelectionRequestEvent> saving;  // the SAVE_TARGETS request being served
  std::optional<QByteArray> saved;
  std::atomic<bool> stop{false};
  std::atomic<bool> owning{false};
  std::atomic<int> saves{0};
  std::thread thread;

  void reply(const XSelectionRequestEvent& r, Atom property) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.requestor = r.requestor;
    ev.xselection.selection = r.selection;
    ev.xselection.target = r.target;
    ev.xselection.time = r.time;
    ev.xselection.property = property;
    XSendEvent(dpy, r.requestor, False, NoEventMask, &ev);
  }

  void answer(const XSelectionRequestEvent& r) {
    const Atom into = r.property != None ? r.property : r.target;
    if (r.selection == manager && r.target == saveTargets) {
      if (saving) return reply(r, None);  // one at a time
      saving = r;
      XConvertSelection(dpy, clipboard, utf8, property, win, r.time);
      return;
    }
    if (r.target == targets) {
      const Atom offered[] = {targets, r.selection == manager ? saveTargets : utf8};
      XChangeProperty(dpy, r.requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      return reply(r, into);
    }
    if (r.selection == clipboard && r.target == utf8 && saved) {
      XChangeProperty(dpy, r.requestor, into, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(saved->constData()), int(saved->size()));
      return reply(r, into);
    }
    reply(r, None);
  }

  void run() {
    const int fd = ConnectionNumber(dpy);
    while (!stop) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest) {
          answer(ev.xselectionrequest);
        } else if (ev.type == SelectionNotify && saving) {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* raw = nullptr;
          bool ok = false;
          if (ev.xselection.property == property &&
              XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                 &after, &raw) == Success &&
              raw && format == 8) {
            saved = QByteArray(reinterpret_cast<const char*>(raw), int(count));
            ok = true;
          }
          if (raw) XFree(raw);
          reply(*saving, ok ? saving->property : None);
          saving.reset();
          if (ok) ++saves;
        } else if (ev.type == fixesEventBase + XFixesSelectionNotify) {
          // The app that held the clipboard has gone: what it left is ours to offer.
          const auto& n = *reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
          if (n.selection == clipboard && n.owner == None && saved) XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
        }
      }
      XFlush(dpy);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
};

ClipboardKeeper::ClipboardKeeper() : d(std::make_unique<Impl>()) {
  d->dpy = XOpenDisplay(nullptr);
  if (!d->dpy) return;
  int fixesError = 0;
  if (!XFixesQueryExtension(d->dpy, &d->fixesEventBase, &fixesError)) {
    XCloseDisplay(d->dpy);
    d->dpy = nullptr;
    return;
  }
  d->win = XCreateSimpleWindow(d->dpy, DefaultRootWindow(d->dpy), 0, 0, 1, 1, 0, 0, 0);
  d->clipboard = XInternAtom(d->dpy, "CLIPBOARD", False);
  d->manager = XInternAtom(d->dpy, "CLIPBOARD_MANAGER", False);
  d->saveTargets = XInternAtom(d->dpy, "SAVE_TARGETS", False);
  d->targets = XInternAtom(d->dpy, "TARGETS", False);
  d->utf8 = XInternAtom(d->dpy, "UTF8_STRING", False);
  d->property = XInternAtom(d->dpy, "TOVRIN_KEEPER", False);
  XFixesSelectSelectionInput(d->dpy, d->win, d->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSetSelectionOwner(d->dpy, d->manager, d->win, CurrentTime);
  d->owning = XGetSelectionOwner(d->dpy, d->manager) == d->win;
  XSync(d->dpy, False);
  d->thread = std::thread([impl = d.get()] { impl->run(); });
}

ClipboardKeeper::~ClipboardKeeper() {
  if (!d->dpy) return;
  d->stop = true;
  d->thread.join();
  XCloseDisplay(d->dpy);
}

bool ClipboardKeeper::waitUntilReady() const { return d->dpy && d->owning && selectionOwned("CLIPBOARD_MANAGER"); }
int ClipboardKeeper::saves() const { return d->saves; }

namespace {

// Whether some client holds the keyboard grab. Asked with a window that is not mapped:
// the server answers AlreadyGrabbed before it looks at whether the window could take a
// grab, so this never takes the keyboard itself (a grab of ours, however short, could
// make the popup's own grab fail).
bool keyboardGrabbed() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const int status = XGrabKeyboard(d, probe, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  return status == AlreadyGrabbed;
}

}  // namespace

bool selectionOwned(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom selection = XInternAtom(d, name, False);
  const bool owned = XGetSelectionOwner(d, selection) != None;
  XCloseDisplay(d);
  return owned;
}

}  // namespace tovrin::test
