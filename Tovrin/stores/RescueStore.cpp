#include "stores/RescueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stores/JSONFileStore.h"
#include "stores/StoreLogging.h"

namespace tovrin {

namespace {

const QString kSuffix = QStringLiteral(".wav");
const QString kCommandMark = QStringLiteral(".command");

void putLE32(QByteArray& b, int at, quint32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void putLE16(QByteArray& b, int at, quint16 v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char((v >> 8) & 0xFF);
}

// The 44-byte RIFF/WAVE header for `pcmBytes` of 16 kHz mono 16-bit PCM.
QByteArray wavHeader(qint64 pcmBytes) {
  constexpr quint32 rate = 16000;
  constexpr quint16 channels = 1;
  constexpr quint16 bits = 16;
  QByteArray b(RescueStore::kHeaderBytes, '\0');
  b.replace(0, 4, "RIFF");
  putLE32(b, 4, quint32(36 + pcmBytes));
  b.replace(8, 4, "WAVE");
  b.replace(12, 4, "fmt ");
  putLE32(b, 16, 16);
  putLE16(b, 20, 1);  // PCM
  putLE16(b, 22, channels);
  putLE32(b, 24, rate);
  putLE32(b, 28, rate * channels * bits / 8);
  putLE16(b, 32, channels * bits / 8);
  putLE16(b, 34, bits);
  b.replace(36, 4, "data");
  putLE32(b, 40, quint32(pcmBytes));
  return b;
}

// Writes all of `parts` to `fd`, resuming after short writes. False with errno set.
bool writeAll(int fd, std::vector<iovec> parts) {
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (next < parts.size()) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  return true;
}

// Six ASCII letters: the temporary names the start-up cleanup knows.
QString temporarySuffix() {
  QString s(6, QLatin1Char('a'));
  for (QChar& c : s) {
    const int r = static_cast<int>(QRandomGenerator::global()->bounded(52));
    c = QLatin1Char(static_cast<char>(r < 26 ? 'a' + r : 'A' + r - 26));
  }
  return QLatin1Char('.') + s;
}

double secondsOf(qint64 fileSize) {
  return double(std::max<qint64>(0, fileSize - RescueStore::kHeaderBytes)) / RescueStore::kBytesPerSecond;
}

}  // namespace

std::optional<RescueStore::Item> RescueStore::Item::fromPath(const QString& path) {
  const QFileInfo info(path);
  const QString name = info.fileName();
  if (!name.endsWith(kSuffix, Qt::CaseSensitive)) return std::nullopt;
  QString stem = name.chopped(kSuffix.size());
  TakeMode mode = TakeMode::dictation;
  if (stem.endsWith(kCommandMark, Qt::CaseSensitive)) {
    stem.chop(kCommandMark.size());
    mode = TakeMode::command;
  }
  const auto id = Uuid::parse(stem.toStdString());
  if (!id) return std::nullopt;
  Item item;
  item.id = *id;
  item.mode = mode;
  item.path = info.absoluteFilePath();
  item.date = info.lastModified();
  if (!item.date.isValid()) item.date = QDateTime::currentDateTime();
  item.audioSeconds = secondsOf(info.exists() ? info.size() : 0);
  return item;
}

RescueStore::RescueStore(QString root, QObject* parent)
    : QObject(parent),
      directory_(root + QStringLiteral("/rescue.noindex")),
      legacyDirectory_(root + QStringLiteral("/rescue")) {
  ensurePrivateDirectory(root);
  if (QFileInfo(legacyDirectory_).isDir() && !QFileInfo::exists(directory_)) {
    QDir().rename(legacyDirectory_, directory_);  // a failure leaves the old folder in place
  }
  ensurePrivateDirectory(directory_);
  // Recordings cut off while being saved: never listed, but they hold the user's voice.
  removeStaleTemporaries(directory_,
                         QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}(\\.command)?\\.wav"),
                         lcRescue());
  writer_.setMaxThreadCount(1);
}

RescueStore::~RescueStore() { writer_.waitForDone(); }

RescueStore::Item RescueStore::plan(double seconds, const std::optional<QString>& appBundleID, TakeMode mode) const {
  Item item;
  item.id = Uuid::random();
  const QString name = QString::fromStdString(item.id.toString()) + (mode == TakeMode::command ? kCommandMark : QString()) + kSuffix;
  item.path = QFileInfo(directory_ + QLatin1Char('/') + name).absoluteFilePath();
  item.date = QDateTime::currentDateTime();
  item.audioSeconds = seconds;
  item.appBundleID = appBundleID;
  item.mode = mode;
  return item;
}

QString RescueStore::describeWriteError(int errnum) {
  switch (errnum) {
    case ENOSPC: return QStringLiteral("磁盘已满");
    case EDQUOT: return QStringLiteral("磁盘配额已用尽");
    default: return QString::fromLocal8Bit(std::strerror(errnum));
  }
}

bool RescueStore::writeRecording(const QString& directory, const QString& path, const QByteArray& pcm,
                                 QString* error) {
  auto fail = [error](int errnum) {
    if (error) *error = describeWriteError(errnum);
    return false;
  };
  if (!ensurePrivateDirectory(directory, error)) return false;
  // Written under a temporary name and renamed, so a crash or a full disk never leaves
  // a truncated recording that would be listed and offered for retry.
  const QByteArray target = QFile::encodeName(path);
  QByteArray temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = target + QFile::encodeName(temporarySuffix());
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  QByteArray header = wavHeader(pcm.size());
  std::vector<iovec> parts{{header.data(), static_cast<std::size_t>(header.size())}};
  // The samples go out straight from the take, in pieces the kernel takes whole.
  constexpr qsizetype kPiece = 1 << 30;
  for (qsizetype at = 0; at < pcm.size(); at += kPiece)
    parts.push_back({const_cast<char*>(pcm.constData()) + at, static_cast<std::size_t>(std::min(kPiece, pcm.size() - at))});
  // On disk before it counts as kept: a power cut must not leave an empty file behind.
  if (!writeAll(fd, std::move(parts)) || ::fsync(fd) != 0) {
    const int errnum = errno;
    ::close(fd);
    ::unlink(temporary.constData());
    return fail(errnum);
  }
  if (::close(fd) != 0 || ::rename(temporary.constData(), target.constData()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.constData());
    return fail(errnum);
  }
  // The new name itself is durable once the folder is synced.
  const int dir = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void RescueStore::logSaved(const Item& item) const {
  qCInfo(lcRescue).noquote() << QStringLiteral("已保存 rescue 录音 %1（%2s）")
                                    .arg(QFileInfo(item.path).fileName(), QString::number(item.audioSeconds, 'f', 1));
}

void RescueStore::logFailure(const QString& error) const {
  qCCritical(lcRescue).noquote() << QStringLiteral("保存 rescue 录音失败：%1").arg(error);
}

std::optional<RescueStore::Item> RescueStore::save(const QByteArray& pcm, const std::optional<QString>& appBundleID,
                                                   TakeMode mode) {
  if (pcm.isEmpty()) return std::nullopt;
  Item item = plan(double(pcm.size()) / kBytesPerSecond, appBundleID, mode);
  QString error;
  if (!writeRecording(directory_, item.path, pcm, &error)) {
    logFailure(error);
    return std::nullopt;
  }
  logSaved(item);
  emit itemsChanged();
  return item;
}

std::shared_ptr<RescueStore::PendingWrite> RescueStore::saveInBackground(QByteArray pcm,
                                                                         std::optional<QString> appBundleID,
                                                                         TakeMode mode) {
  if (pcm.isEmpty()) return nullptr;
  auto pending = std::make_shared<PendingWrite>();
  pending->item_ = plan(double(pcm.size()) / kBytesPerSecond, appBundleID, mode);
  pending->store_ = this;
  ++writesPending_;
  std::shared_ptr<PendingWrite::State> state = pending->state_;
  const Item item = pending->item_;
  const QString directory = directory_;
  RescueStore* owner = this;  // waits for this worker before it goes
  writer_.start([owner, state, item, directory, pcm = std::move(pcm)] {
    QString error;
    // Not wanted any more before its turn came: nothing to write.
    const bool wanted = !state->discarded.load();
    const bool written = wanted && writeRecording(directory, item.path, pcm, &error);
    if (!wanted) error = QStringLiteral("已放弃");
    // Its end is seen on the main thread (the call is dropped with a store that is gone).
    QMetaObject::invokeMethod(
        owner,
        [self = owner, state, item, written, wanted, error] {
          --self->writesPending_;
          state->finished = true;
          state->written = written;
          state->error = written ? QString() : error;
          if (written) {
            self->logSaved(item);
            if (state->discarded.load()) {
              self->remove(item);
            } else {
              emit self->itemsChanged();
            }
          } else if (wanted) {
            self->logFailure(error);
          }
          std::vector<async::Trigger> waiters = std::move(state->waiters);
          for (const async::Trigger& t : waiters) t.fire();
        },
        Qt::QueuedConnection);
  });
  return pending;
}

QCoro::Task<bool> RescueStore::PendingWrite::wait() {
  std::shared_ptr<State> state = state_;
  if (!state->finished) {
    async::Trigger done;
    state->waiters.push_back(done);
    co_await done;
  }
  co_return state->written;
}

void RescueStore::PendingWrite::discard() {
  state_->discarded.store(true);
  if (state_->finished && state_->written && store_) store_->remove(item_);
}

std::vector<RescueStore::Item> RescueStore::items() const {
  QDir dir(directory_);
  if (!dir.exists()) return {};
  const QFileInfoList entries =
      dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  std::vector<Item> out;
  for (const QFileInfo& info : entries) {
    if (info.size() <= kHeaderBytes) continue;  // no audio: nothing to retry
    if (auto item = Item::fromPath(info.absoluteFilePath())) out.push_back(std::move(*item));
  }
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.date > b.date; });
  return out;
}

void RescueStore::remove(const Item& item) {
  // Only recordings of this folder: the path comes from outside this class.
  const QFileInfo info(item.path);
  if (info.absolutePath() != QFileInfo(directory_).absoluteFilePath()) return;
  if (!Item::fromPath(item.path)) return;
  if (QFile::remove(item.path)) emit itemsChanged();
}

}  // namespace tovrin
