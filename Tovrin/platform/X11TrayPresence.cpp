#include "platform/X11TrayPresence.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <optional>

#include "platform/X11ErrorTrap.h"

// X11 last: its macros (None, Bool, Status, …) clash with Qt.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tovrin::platform {

namespace {
Q_LOGGING_CATEGORY(lcTrayPresence, "com.tovrin.app.state")

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// The first answer is awaited (the first drawing of the app depends on it); a watcher
// that does not answer within this counts as none until it says otherwise.
constexpr int kFirstAnswerMs = 1000;

QDBusMessage hostQuestion() {
  QDBusMessage ask = QDBusMessage::createMethodCall(QString::fromLatin1(X11TrayPresence::kWatcherService),
                                                    QString::fromLatin1(kWatcherPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  ask << QString::fromLatin1(kWatcherInterface) << QStringLiteral("IsStatusNotifierHostRegistered");
  return ask;
}

bool hostAnswer(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}
}  // namespace

// Our own connection, on which the tray selection's owner changes arrive as XFixes events.
struct X11TrayPresence::Selection {
  Display* dpy = nullptr;
  Atom atom = 0;
  int fixesEventBase = -1;
  QSocketNotifier* notifier = nullptr;

  ~Selection() {
    delete notifier;
    if (!dpy) return;
    x11::releaseConnection(dpy);
    XCloseDisplay(dpy);
  }
};

X11TrayPresence::X11TrayPresence(QObject* parent) : QObject(parent) {
  if (Display* dpy = XOpenDisplay(nullptr)) {
    selection_ = std::make_unique<Selection>();
    selection_->dpy = dpy;
    x11::adoptConnection(dpy);
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(dpy));
    selection_->atom = XInternAtom(dpy, name.constData(), False);
    int fixesError = 0;
    if (XFixesQueryExtension(dpy, &selection_->fixesEventBase, &fixesError)) {
      // Asked before the owner is read, so no change can fall between the two.
      XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), selection_->atom,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      selection_->fixesEventBase = -1;
      qCWarning(lcTrayPresence, "X 服务器没有 XFixes，托盘的出现和消失只能在启动时得知");
    }
    state_.xembed = XGetSelectionOwner(dpy, selection_->atom) != 0;
    selection_->notifier = new QSocketNotifier(ConnectionNumber(dpy), QSocketNotifier::Read);
    connect(selection_->notifier, &QSocketNotifier::activated, this, &X11TrayPresence::readSelectionEvents);
    readSelectionEvents();  // what the round trip above may have queued
  }
  watchStatusNotifier();
}

X11TrayPresence::~X11TrayPresence() = default;

void X11TrayPresence::readSelectionEvents() {
  Display* dpy = selection_->dpy;
  std::optional<bool> owned;
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (selection_->fixesEventBase < 0 || ev.type != selection_->fixesEventBase + XFixesSelectionNotify) continue;
    const auto& notify = *reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
    if (notify.selection != selection_->atom) continue;
    // A destroyed window or a closed client leaves the selection without an owner.
    owned = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != 0;
  }
  if (!owned) return;
  State next = state_;
  next.xembed = *owned;
  update(next);
}

void X11TrayPresence::watchStatusNotifier() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  const QString service = QString::fromLatin1(kWatcherService);
  auto* names = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            if (owner.isEmpty()) {
              ++askedWatcher_;  // an answer still on its way is about the watcher that left
              State next = state_;
              next.statusNotifier = false;
              update(next);
              return;
            }
            askWatcher();
          });
  // A host registering or going away (the second is KDE's; others only lose their name).
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
    bus.connect(service, QString::fromLatin1(kWatcherPath), QString::fromLatin1(kWatcherInterface),
                QString::fromLatin1(signal), this, SLOT(askWatcher()));
  state_.statusNotifier = hostAnswer(bus.call(hostQuestion(), QDBus::Block, kFirstAnswerMs));
}

void X11TrayPresence::askWatcher() {
  const quint64 question = ++askedWatcher_;
  auto* answer = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(hostQuestion()), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (question != askedWatcher_) return;
    State next = state_;
    next.statusNotifier = hostAnswer(call->reply());
    update(next);
  });
}

void X11TrayPresence::update(State next) {
  if (next == state_) return;
  state_ = next;
  if (handler_) handler_(state_);
}

}  // namespace tovrin::platform
