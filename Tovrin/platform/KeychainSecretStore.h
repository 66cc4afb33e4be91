#pragma once
// The Secret Service through qtkeychain (never its insecure plain-file fallback).
// A job that gets no answer (a locked keyring with no one to unlock it, a hung
// daemon) ends as Failed with SecretResult::kTimedOut after the time-out.
// The store's coming up is seen as the Secret Service's name appearing on the session bus;
// whenever the name changes hands, the next call goes to the service that owns it then.
#include <chrono>
#include <memory>

#include "async/Async.h"
#include "platform/SecretStore.h"

namespace tovrin {

class KeychainSecretStore final : public SecretStore {
 public:
  ~KeychainSecretStore() override;
  explicit KeychainSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                               async::Clock& clock = async::Clock::system());

  QCoro::Task<SecretResult> read(QString service, QString account) override;
  QCoro::Task<SecretResult> write(QString service, QString account, QByteArray secret) override;
  QCoro::Task<SecretResult> remove(QString service, QString account) override;
  void watchAppearance(AppearedObserver appeared) override;

  static inline const char* kServiceName = "org.freedesktop.secrets";

 private:
  std::unique_ptr<QObject> watcher_;
  AppearedObserver appeared_;
  std::chrono::milliseconds timeout_;
  async::Clock& clock_;
};

}  // namespace tovrin
