#include "stores/Keychain.h"

#include <QPointer>
#include <QStringDecoder>

namespace tovrin {

KeychainError::KeychainError(Kind kind, qint32 status) : kind_(kind), status_(status) {
  what_ = description().toStdString();
}

QString KeychainError::description() const {
  if (kind_ == Kind::NotFound) return QStringLiteral("Keychain 里没有找到 API key。请在设置里填入。");
  return QStringLiteral("Keychain 访问失败（") + QString::number(status_) + QStringLiteral("）。");
}

Keychain::Keychain(SecretStore& store, std::chrono::milliseconds timeout, async::Clock& clock,
                   QObject* parent)
    : QObject(parent), store_(store), timeout_(timeout), clock_(clock) {}

void Keychain::noteAnswer(std::uint64_t serial) {
  lastAnswerIsNewest_ = serial > newestAnswered_;
  if (lastAnswerIsNewest_) newestAnswered_ = serial;
}

QCoro::Task<QString> Keychain::load(QString account) {
  QPointer<Keychain> self(this);
  const std::uint64_t serial = ++loadsBegun_;
  auto read = async::withTimeout(store_.read(kService, account), timeout_, clock_);
  auto answer = co_await std::move(read);
  if (self) self->noteAnswer(serial);
  if (!answer) throw KeychainError::unexpectedStatus(SecretResult::kTimedOut);
  SecretResult& r = *answer;
  switch (r.status) {
    case SecretResult::Status::NotFound:
      throw KeychainError::notFound();
    case SecretResult::Status::Failed:
      throw KeychainError::unexpectedStatus(r.code);
    case SecretResult::Status::Ok:
      break;
  }
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString key = utf8.decode(r.data);
  r.data.fill('\0');
  if (utf8.hasError()) throw KeychainError::notFound();
  co_return key;
}

QCoro::Task<void> Keychain::save(QString key, QString account) {
  QPointer<Keychain> self(this);
  QByteArray bytes = key.toUtf8();
  auto answer = co_await async::withTimeout(store_.write(kService, account, bytes), timeout_, clock_);
  bytes.fill('\0');
  if (!answer) throw KeychainError::unexpectedStatus(SecretResult::kTimedOut);
  if (answer->status != SecretResult::Status::Ok) throw KeychainError::unexpectedStatus(answer->code);
  if (self) emit self->keyChanged(account);
}

}  // namespace tovrin
