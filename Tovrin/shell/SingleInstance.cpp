#include "shell/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#include "app/AppLogging.h"

namespace tovrin::shell {

using app::lcState;

namespace {
// A message is one short line; anything longer is not from us.
constexpr qint64 kMaxMessage = 64;
}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  server_.close();  // removes the socket file while we still hold the lock
  lock_.reset();
}

QString SingleInstance::defaultFolder() {
  // Qt answers $XDG_RUNTIME_DIR, or makes a private runtime folder when it is unset.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  return dir;
}

QString SingleInstance::lockPath() const { return folder_ + QStringLiteral("/tovrin.lock"); }
QString SingleInstance::socketPath() const { return folder_ + QStringLiteral("/tovrin.socket"); }

SingleInstance::Role SingleInstance::start(const QByteArray& message, std::chrono::milliseconds patience) {
  if (!QDir().mkpath(folder_)) {
    error_ = QStringLiteral("无法创建运行目录 %1").arg(folder_);
    return Role::failed;
  }
  QElapsedTimer waited;
  waited.start();
  while (true) {
    lock_ = std::make_unique<QLockFile>(lockPath());
    // Only a dead owner makes a lock stale: a primary may run for months.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
      if (listen()) return Role::primary;
      lock_.reset();
      return Role::failed;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
      error_ = QStringLiteral("无法使用锁文件 %1").arg(lockPath());
      lock_.reset();
      return Role::failed;
    }
    lock_.reset();
    const auto left = patience - std::chrono::milliseconds(waited.elapsed());
    if (left <= std::chrono::milliseconds::zero()) break;
    // The holder may still be starting (not listening yet), or just exiting (its lock
    // about to go): try its socket, then the lock again.
    if (deliver(message, std::min(left, std::chrono::milliseconds(1000)))) return Role::secondary;
    QThread::msleep(100);
  }
  error_ = QStringLiteral("另一个 Tovrin 正在运行，但没有应答");
  return Role::failed;
}

bool SingleInstance::listen() {
  // We hold the lock: a socket file left here belongs to a process that is gone.
  QLocalServer::removeServer(socketPath());
  if (server_.listen(socketPath())) return true;
  error_ = QStringLiteral("无法监听 %1：%2").arg(socketPath(), server_.errorString());
  return false;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto answer = [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxMessage).trimmed();
      disconnect(socket, &QLocalSocket::readyRead, this, nullptr);  // one message per connection
      socket->write(QByteArray(kAck) + '\n');
      socket->flush();
      socket->disconnectFromServer();
      qCInfo(lcState, "另一次启动请求：%s", line.constData());
      emit messageReceived(line);
    };
    connect(socket, &QLocalSocket::readyRead, this, answer);
    if (socket->canReadLine()) answer();
  }
}

bool SingleInstance::deliver(const QByteArray& message, std::chrono::milliseconds patience) {
  QElapsedTimer t;
  t.start();
  auto left = [&] { return std::max<int>(1, static_cast<int>(patience.count() - t.elapsed())); };
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(left())) return false;
  socket.write(message + '\n');
  if (!socket.waitForBytesWritten(left())) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(left()) || t.elapsed() >= patience.count()) return false;
  }
  return socket.readLine(kMaxMessage).trimmed() == kAck;
}

}  // namespace tovrin::shell
