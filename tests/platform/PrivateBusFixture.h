#pragma once
// A D-Bus session bus of the test's own, with gnome-keyring's Secret Service started,
// stopped or locked on it when the test says: the desktop's key store missing at a
// program's start, coming late, or locked, without touching the session's own. Its
// daemons end with the test, however the test's process ends.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include <signal.h>
#include <sys/prctl.h>

#include "platform/KeychainSecretStore.h"
#include "support/ChildRole.h"
#include "support/TestSupport.h"

namespace tovrin::test {

// A D-Bus session of its own, with a private home for the keyring's files.
class PrivateBus {
 public:
  PrivateBus() {
    QDir(home_.path()).mkpath("data");
    QDir(home_.path()).mkpath("config");
    QDir(home_.path()).mkpath("run");
    QFile::setPermissions(home_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // No service directories: nothing is started on demand, so the keyring is there only
    // when the test starts it.
    QFile config(home_.filePath("bus.conf"));
    config.open(QIODevice::WriteOnly);
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    endsWithTheTest(daemon_);
    daemon_.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
    test::waitUntil([&] {
      out_ += daemon_.readAllStandardOutput();
      return out_.contains('\n');
    }, std::chrono::seconds(10));
    address_ = QString::fromUtf8(out_.left(out_.indexOf('\n'))).trimmed();
  }
  ~PrivateBus() {
    stopKeyring();
    daemon_.kill();
    daemon_.waitForFinished(3000);
  }
  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    env.insert("HOME", home_.path());
    env.insert("XDG_DATA_HOME", home_.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home_.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home_.filePath("run"));
    return env;
  }

  // A method call on this bus with dbus-send; its reply's text.
  QByteArray call(const QStringList& args) const {
    QProcess p;
    p.start("dbus-send", QStringList{"--bus=" + address_, "--print-reply"} + args);
    if (!p.waitForFinished(10000)) return {};
    return p.readAllStandardOutput();
  }
  bool keyringOnBus() const {
    return call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"})
        .contains("boolean true");
  }

  // gnome-keyring's Secret Service, its login collection unlocked with a throw-away password.
  bool startKeyring() {
    keyring_ = std::make_unique<QProcess>();
    keyring_->setProcessEnvironment(environment());
    keyring_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endsWithTheTest(*keyring_);
    keyring_->start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring_->waitForStarted(5000)) return false;
    keyring_->write("tovrin-test-keyring");
    keyring_->closeWriteChannel();
    return test::waitUntil([&] { return keyringOnBus(); }, std::chrono::seconds(15));
  }
  void stopKeyring() {
    if (!keyring_) return;
    keyring_->terminate();
    if (!keyring_->waitForFinished(5000)) keyring_->kill();
    keyring_->waitForFinished(3000);
    keyring_.reset();
    test::waitUntil([&] { return !keyringOnBus(); }, std::chrono::seconds(10));
  }
  bool lockLoginCollection() const {
    return call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                 "array:objpath:/org/freedesktop/secrets/collection/login"})
        .contains("/org/freedesktop/secrets/collection/login");
  }

  // Stores `secret` under `service` and `account` in this bus's Secret Service, through
  // the client the app uses, from a process on this bus (the client talks to the bus
  // its process started with).
  bool storeSecret(const QString& service, const QString& account, const QByteArray& secret) const {
    QProcess child;
    QProcessEnvironment env = environment();
    env.insert("TOVRIN_SECRET_SERVICE", service);
    env.insert("TOVRIN_SECRET_ACCOUNT", account);
    env.insert("TOVRIN_SECRET", QString::fromLatin1(secret.toHex()));
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    startChildRole(child, "StoreSecretOnPrivateBus", env);
    return child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
  }

 private:
  // Should the test's process die without its destructors (a crash), the daemons go too.
  static void endsWithTheTest(QProcess& p) {
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  }

  QTemporaryDir home_;
  QProcess daemon_;
  QByteArray out_;
  QString address_;
  std::unique_ptr<QProcess> keyring_;
};

// The writer of PrivateBus::storeSecret.
inline const ChildRole kStoreSecretOnPrivateBus("StoreSecretOnPrivateBus", [] {
  KeychainSecretStore store(std::chrono::seconds(10));
  const SecretResult r =
      runTask(store.write(qEnvironmentVariable("TOVRIN_SECRET_SERVICE"), qEnvironmentVariable("TOVRIN_SECRET_ACCOUNT"),
                          QByteArray::fromHex(qgetenv("TOVRIN_SECRET"))));
  ASSERT_TRUE(r.ok()) << r.detail.toStdString();
});

}  // namespace tovrin::test
