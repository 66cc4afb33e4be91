#include "platform/KeychainSecretStore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMap>
#include <QStringDecoder>

#include <memory>

#include <dlfcn.h>

#include <qcoro/qcorodbuspendingcall.h>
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

// True when the Secret Service holds an item for the pair in a locked collection. A read
// of such an item ends in "not found" once nobody unlocks it (no prompt could be shown, or
// it was dismissed); but the key is there, and the store is only unavailable for now.
QCoro::Task<bool> lockedItemExists(QString service, QString account) {
  using Attributes = QMap<QString, QString>;
  static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
  Q_UNUSED(registered);
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(KeychainSecretStore::kServiceName),
                                                     QStringLiteral("/org/freedesktop/secrets"),
                                                     QStringLiteral("org.freedesktop.Secret.Service"),
                                                     QStringLiteral("SearchItems"));
  call << QVariant::fromValue(Attributes{{QStringLiteral("user"), account}, {QStringLiteral("server"), service}});
  // Asked of a store that runs, never one started for the question: on a desktop whose
  // secrets are kept elsewhere, an activatable gnome-keyring would otherwise come up here.
  call.setAutoStartService(false);
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
  const QDBusMessage answer = co_await pending;
  const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = answer;
  if (reply.isError()) co_return false;
  co_return reply.argumentAt<0>().isEmpty() && !reply.argumentAt<1>().isEmpty();
}

SecretResult unanswered(int code, const char* why) {
  SecretResult r;
  r.status = SecretResult::Status::Failed;
  r.code = code;
  r.detail = QString::fromUtf8(why);
  return r;
}

SecretResult locked() { return unanswered(SecretResult::kLocked, "the secret store is locked"); }

SecretResult timedOut() {
  return unanswered(SecretResult::kTimedOut, "the secret store did not answer in time");
}

// qtkeychain reaches the Secret Service through libsecret, which keeps one connection to
// the service, and the session opened on it, for the life of the process. A service that
// stops and starts again knows nothing of that session, and every later call through the
// kept one fails. Dropping it makes the next call open a fresh one with whichever service
// owns the name then. libsecret is the copy qtkeychain loaded; when it has not loaded it,
// nothing is kept yet.
void dropKeptServiceConnection() {
  void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return;
  using Disconnect = void (*)();
  if (auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "secret_service_disconnect"))) disconnect();
  ::dlclose(library);
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout, async::Clock& clock)
    : timeout_(timeout), clock_(clock) {
  // The bus tells when the name changes hands: no polling while the store is away.
  auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(kServiceName), QDBusConnection::sessionBus(),
                                          QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, watcher,
                   [this](const QString&, const QString& before, const QString& now) {
                     if (!before.isEmpty() || !now.isEmpty()) dropKeptServiceConnection();
                     if (!now.isEmpty() && appeared_) appeared_();
                   });
  watcher_.reset(watcher);
}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::watchAppearance(AppearedObserver appeared) { appeared_ = std::move(appeared); }

QCoro::Task<SecretResult> KeychainSecretStore::read(QString service, QString account) {
  // Copied: the store may be gone when the first answer comes.
  const std::chrono::milliseconds timeout = timeout_;
  async::Clock& clock = clock_;
  auto* job = new QKeychain::ReadPasswordJob(service);
  prepare(job, account);
  auto result = co_await async::withTimeout(runJob(job, true), timeout, clock);
  if (!result) co_return timedOut();
  if (result->status == SecretResult::Status::NotFound) {
    auto check = async::withTimeout(lockedItemExists(service, account), timeout, clock);
    const std::optional<bool> isLocked = co_await std::move(check);
    if (isLocked.value_or(false)) co_return locked();
  }
  co_return std::move(*result);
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
