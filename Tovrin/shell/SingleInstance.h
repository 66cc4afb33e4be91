#pragma once
// One Tovrin per user: two would both watch the key, record, paste twice and append to
// the same history. A lock file decides which process is the primary; the primary
// listens on a local socket next to it, and a later launch asks it to "reopen" instead
// of starting a second coordinator.
//
// Both live in a folder only the user can enter ($XDG_RUNTIME_DIR, else Qt's private
// runtime folder), at full paths: a bare socket name would land in /tmp, where another
// user could take it first. A lock left by a killed process is taken over, and only its
// holder ever removes a leftover socket file.
#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace tovrin::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    primary,    // this process runs Tovrin
    secondary,  // another process does, and has been asked to reopen
    failed,     // neither: the folder is unusable or the running one does not answer
  };
  static constexpr const char* kReopen = "reopen";
  static constexpr const char* kAck = "ok";

  // `folder`: where the lock and the socket go; empty: the user's runtime folder.
  explicit SingleInstance(QString folder = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Becomes the primary, or hands `message` to the running primary and waits (blocking,
  // at most `patience`) for its acknowledgement. Call once, before anything else starts.
  Role start(const QByteArray& message = kReopen, std::chrono::milliseconds patience = std::chrono::seconds(5));

  QString lockPath() const;
  QString socketPath() const;
  // Why `start` failed, for the log.
  QString error() const { return error_; }

  static QString defaultFolder();

 signals:
  // The primary received a message from a later launch (already acknowledged).
  void messageReceived(const QByteArray& message);

 private:
  bool listen();
  void accept();
  bool deliver(const QByteArray& message, std::chrono::milliseconds patience);

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  QString error_;
};

}  // namespace tovrin::shell
