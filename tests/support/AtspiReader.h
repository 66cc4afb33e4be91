#pragma once
// What a screen reader asks of an app over the AT-SPI accessibility bus, for the session
// tests that read the app as a reader does: the objects' children, names, roles and
// states, and the app of a process as the registry lists it.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>

#include <optional>

namespace tovrin::test {

// AT-SPI's state bits (AtspiStateType).
constexpr int kAtspiChecked = 4;
constexpr int kAtspiSensitive = 24;
constexpr int kAtspiShowing = 25;

inline const QString kAtspiAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// One object on the bus.
struct AtspiRef {
  QString service;
  QString path;
};

// The session's accessibility bus (started on first use, as a desktop does), or none.
inline QString accessibilityBus() {
  const QDBusMessage reply = QDBusConnection::sessionBus().call(
      QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString() : QString();
}

class AtspiBus {
 public:
  explicit AtspiBus(QDBusConnection bus) : bus_(bus) {}

  QDBusConnection& connection() { return bus_; }

  QDBusMessage call(const AtspiRef& at, const QString& interface, const QString& method,
                    const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(at.service, at.path, interface, method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 10000);
  }

  QList<AtspiRef> children(const AtspiRef& of) {
    QList<AtspiRef> out;
    const QDBusMessage reply = call(of, kAtspiAccessible, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage) return out;
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      AtspiRef r;
      QDBusObjectPath path;
      arg.beginStructure();
      arg >> r.service >> path;
      arg.endStructure();
      r.path = path.path();
      out << r;
    }
    arg.endArray();
    return out;
  }

  // A property of the Accessible interface ("Name", "Description").
  QString property(const AtspiRef& of, const QString& name) {
    const QDBusMessage reply = call(of, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {kAtspiAccessible, name});
    return reply.arguments().value(0).value<QDBusVariant>().variant().toString();
  }
  QString name(const AtspiRef& of) { return property(of, QStringLiteral("Name")); }

  QString roleName(const AtspiRef& of) {
    return call(of, kAtspiAccessible, QStringLiteral("GetRoleName")).arguments().value(0).toString();
  }

  quint64 states(const AtspiRef& of) {
    const QDBusMessage reply = call(of, kAtspiAccessible, QStringLiteral("GetState"));
    const QList<uint> words = qdbus_cast<QList<uint>>(reply.arguments().value(0));
    return words.size() < 2 ? 0 : (quint64(words[1]) << 32) | words[0];
  }

  // The app whose process is `pid`, as the registry lists it.
  std::optional<AtspiRef> app(qint64 pid) {
    for (const AtspiRef& r :
         children({QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")}))
      if (bus_.interface()->servicePid(r.service).value() == uint(pid)) return r;
    return std::nullopt;
  }

 private:
  QDBusConnection bus_;
};

}  // namespace tovrin::test
