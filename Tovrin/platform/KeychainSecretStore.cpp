#include "platform/KeychainSecretStore.h"

#include <QStringDecoder>

#include <memory>

#include <qt6keychain/keychain.h>

namespace tovrin {

namespace {

struct JobOutcome {
  SecretResult result;
  async::Trigger done;
};

// Starts `job` and waits for its `finished`. The job deletes itself afterwards.
QCoro::Task<SecretResult> runJob(QKeychain::Job* job, bool wantsData) {
  auto outcome = std::make_shared<JobOutcome>();
  QObject::connect(job, &QKeychain::Job::finished, job, [outcome, wantsData](QKeychain::Job* j) {
    SecretResult& r = outcome->result;
    switch (j->error()) {
      case QKeychain::NoError:
        r.status = SecretResult::Status::Ok;
        if (wantsData) {
          if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) r.data = read->binaryData();
        }
        break;
      case QKeychain::EntryNotFound:
        r.status = SecretResult::Status::NotFound;
        r.code = int(QKeychain::EntryNotFound);
        break;
      default:
        r.status = SecretResult::Status::Failed;
        r.code = int(j->error());
        r.detail = j->errorString();
        break;
    }
    outcome->done.fire();
  });
  job->start();
  co_await outcome->done;
  co_return std::move(outcome->result);
}

void prepare(QKeychain::Job* job, const QString& account) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(account);
}

SecretResult timedOut() {
  SecretResult r;
  r.status = SecretResult::Status::Failed;
  r.code = SecretResult::kTimedOut;
  r.detail = QStringLiteral("the secret store did not answer in time");
  return r;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout, async::Clock& clock)
    : timeout_(timeout), clock_(clock) {}

QCoro::Task<SecretResult> KeychainSecretStore::read(QString service, QString account) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  prepare(job, account);
  auto result = co_await async::withTimeout(runJob(job, true), timeout_, clock_);
  co_return result ? std::move(*result) : timedOut();
}

QCoro::Task<SecretResult> KeychainSecretStore::write(QString service, QString account, QByteArray secret) {
  // Stored as text, so other Secret Service clients (secret-tool, a password manager) see
  // the key itself; qtkeychain would store bytes base64-encoded, and under a different
  // item type, so mixing the two would leave two items for one account.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(secret);
  if (utf8.hasError()) {
    SecretResult r;
    r.status = SecretResult::Status::Failed;
    r.code = int(QKeychain::OtherError);
    r.detail = QStringLiteral("the secret is not UTF-8 text");
    co_return r;
  }
  // qtkeychain replaces an existing item in place; the old secret is never deleted first.
  auto* job = new QKeychain::WritePasswordJob(service);
  prepare(job, account);
  job->setTextData(text);
  text.fill(QChar(0));
  auto result = co_await async::withTimeout(runJob(job, false), timeout_, clock_);
  co_return result ? std::move(*result) : timedOut();
}

QCoro::Task<SecretResult> KeychainSecretStore::remove(QString service, QString account) {
  auto* job = new QKeychain::DeletePasswordJob(service);
  prepare(job, account);
  auto result = co_await async::withTimeout(runJob(job, false), timeout_, clock_);
  co_return result ? std::move(*result) : timedOut();
}

}  // namespace tovrin
