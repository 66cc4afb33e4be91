#pragma once
// API keys, one per account, in the desktop's secret store under the service
// "com.tovrin.app.apikey". Keys are never kept here: each call fetches or stores and
// forgets. Every operation gives up after a time-out (a locked keyring can leave a
// request unanswered forever) and then fails with its status.
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "async/Async.h"
#include "platform/SecretStore.h"

namespace tovrin {

class KeychainError : public std::exception {
 public:
  enum class Kind { UnexpectedStatus, NotFound };

  static KeychainError notFound() { return KeychainError(Kind::NotFound, 0); }
  static KeychainError unexpectedStatus(qint32 status) {
    return KeychainError(Kind::UnexpectedStatus, status);
  }

  Kind kind() const { return kind_; }
  qint32 status() const { return status_; }
  // The user-facing text: "Keychain 访问失败（<status>）。" or
  // "Keychain 里没有找到 API key。请在设置里填入。"
  QString description() const;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const KeychainError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

 private:
  KeychainError(Kind kind, qint32 status);
  Kind kind_;
  qint32 status_;
  std::string what_;
};

class Keychain : public QObject {
  Q_OBJECT
 public:
  static inline const QString kService = QStringLiteral("com.tovrin.app.apikey");

  explicit Keychain(SecretStore& store, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    async::Clock& clock = async::Clock::system(), QObject* parent = nullptr);

  // The key of `account` (an empty key is a key). Throws KeychainError: notFound when
  // there is none or it is not UTF-8 text, unexpectedStatus for any other failure.
  QCoro::Task<QString> load(QString account);
  // Stores `key` for `account`, replacing the old key in one step: when the save fails
  // (thrown as unexpectedStatus) the old key is still there.
  QCoro::Task<void> save(QString key, QString account);

  // False while the load that ended last began before another load that had already
  // ended: its answer is older than one already given (a read held up by a slow store,
  // overtaken by a later one) and says nothing about the store now. Read it as the load
  // ends, before the next wait.
  bool lastAnswerIsNewest() const { return lastAnswerIsNewest_; }

 signals:
  // After a successful save.
  void keyChanged(const QString& account);

 private:
  // Marks the end of the load that began as `serial`.
  void noteAnswer(std::uint64_t serial);

  SecretStore& store_;
  std::chrono::milliseconds timeout_;
  async::Clock& clock_;
  std::uint64_t loadsBegun_ = 0;
  std::uint64_t newestAnswered_ = 0;
  bool lastAnswerIsNewest_ = true;
};

}  // namespace tovrin
