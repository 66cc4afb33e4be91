#pragma once
// The desktop's secret store (on Linux the Secret Service: gnome-keyring, KWallet).
// One secret per (service, account) pair. Every operation is asynchronous, because the
// store lives in another process and may even ask the user to unlock it.
#include <QByteArray>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace tovrin {

struct SecretResult {
  enum class Status { Ok, NotFound, Failed };
  Status status = Status::Ok;
  // For Failed: the back end's error number (qtkeychain's QKeychain::Error), kTimedOut
  // when the store did not answer in time, or kLocked.
  int code = 0;
  QString detail;   // the back end's error text; never holds the secret
  QByteArray data;  // the secret, for a successful read

  static constexpr int kTimedOut = -1;
  // For Failed: the item is there but its collection is locked (nobody unlocked it).
  static constexpr int kLocked = -2;

  bool ok() const { return status == Status::Ok; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret stored for the pair; NotFound when there is none.
  virtual QCoro::Task<SecretResult> read(QString service, QString account) = 0;
  // Stores `secret` (UTF-8 text) for the pair, replacing an older one in a single step:
  // a failed write leaves the older secret in place. Bytes that are not UTF-8 fail.
  virtual QCoro::Task<SecretResult> write(QString service, QString account, QByteArray secret) = 0;
  // Deletes the pair's secret; NotFound when there was none.
  virtual QCoro::Task<SecretResult> remove(QString service, QString account) = 0;

  // From now on calls `appeared` on the main thread whenever the store comes up (its
  // service starts after ours, or starts again). A later call replaces the observer; an
  // empty function stops watching. A store that cannot come and go never calls it.
  using AppearedObserver = std::function<void()>;
  virtual void watchAppearance(AppearedObserver appeared) { (void)appeared; }
};

}  // namespace tovrin
