#pragma once
// An in-memory secret store that records what it was asked. It can be told to fail
// the next operations with a code, or to hold them unanswered until released.
#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "async/Async.h"
#include "platform/SecretStore.h"

namespace tovrin {

class FakeSecretStore final : public SecretStore {
 public:
  struct Call {
    enum class Op { Read, Write, Remove };
    Op op;
    QString service;
    QString account;
  };

  QCoro::Task<SecretResult> read(QString service, QString account) override;
  QCoro::Task<SecretResult> write(QString service, QString account, QByteArray secret) override;
  QCoro::Task<SecretResult> remove(QString service, QString account) override;

  // Every later operation fails with `code` (and `detail`) until cleared with nullopt.
  void setFailure(std::optional<int> code, QString detail = QStringLiteral("fake failure"));
  // While on, operations wait unanswered until `releaseHeld()` (which also turns it off).
  void setHold(bool hold) { hold_ = hold; }
  void releaseHeld();

  void watchAppearance(AppearedObserver appeared) override { appeared_ = std::move(appeared); }
  // The store comes up: the observer hears it, as from the bus.
  void appear() {
    if (appeared_) appeared_();
  }
  bool watched() const { return static_cast<bool>(appeared_); }

  const std::vector<Call>& calls() const { return calls_; }
  // The stored items, keyed by (service, account).
  const std::map<std::pair<QString, QString>, QByteArray>& items() const { return items_; }
  void put(const QString& service, const QString& account, const QByteArray& secret) {
    items_[{service, account}] = secret;
  }

 private:
  QCoro::Task<void> gate();
  std::optional<SecretResult> failure() const;

  std::vector<Call> calls_;
  std::map<std::pair<QString, QString>, QByteArray> items_;
  std::optional<int> failCode_;
  QString failDetail_;
  bool hold_ = false;
  AppearedObserver appeared_;
  std::vector<async::Trigger> held_;
};

}  // namespace tovrin
