#include "stores/RescueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "stores/JSONFileStore.h"
#include "stores/StoreLogging.h"

namespace tovrin {

namespace {

const QString kSuffix = QStringLiteral(".wav");

void putLE32(QByteArray& b, int at, quint32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void putLE16(QByteArray& b, int at, quint16 v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char((v >> 8) & 0xFF);
}

// The 44-byte RIFF/WAVE header for 16 kHz mono 16-bit PCM followed by the samples.
QByteArray wavFile(const QByteArray& pcm) {
  constexpr quint32 rate = 16000;
  constexpr quint16 channels = 1;
  constexpr quint16 bits = 16;
  QByteArray b(RescueStore::kHeaderBytes, '\0');
  b.replace(0, 4, "RIFF");
  putLE32(b, 4, quint32(36 + pcm.size()));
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
  putLE32(b, 40, quint32(pcm.size()));
  b.append(pcm);
  return b;
}

double secondsOf(qint64 fileSize) {
  return double(std::max<qint64>(0, fileSize - RescueStore::kHeaderBytes)) / RescueStore::kBytesPerSecond;
}

}  // namespace

std::optional<RescueStore::Item> RescueStore::Item::fromPath(const QString& path) {
  const QFileInfo info(path);
  const QString name = info.fileName();
  if (!name.endsWith(kSuffix, Qt::CaseSensitive)) return std::nullopt;
  const auto id = Uuid::parse(name.chopped(kSuffix.size()).toStdString());
  if (!id) return std::nullopt;
  Item item;
  item.id = *id;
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
                         QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav"),
                         lcRescue());
}

std::optional<RescueStore::Item> RescueStore::save(const QByteArray& pcm,
                                                   const std::optional<QString>& appBundleID) {
  if (pcm.isEmpty()) return std::nullopt;
  const Uuid id = Uuid::random();
  const QString name = QString::fromStdString(id.toString()) + kSuffix;
  const QString path = directory_ + QLatin1Char('/') + name;

  QString error;
  // Written under a temporary name and renamed, so a crash or a full disk never leaves
  // a truncated recording that would be listed and offered for retry.
  if (!ensurePrivateDirectory(directory_, &error) || !writeFileAtomically(path, wavFile(pcm), &error)) {
    qCCritical(lcRescue).noquote() << QStringLiteral("保存 rescue 录音失败：%1").arg(error);
    return std::nullopt;
  }
  const double seconds = double(pcm.size()) / kBytesPerSecond;
  qCInfo(lcRescue).noquote()
      << QStringLiteral("已保存 rescue 录音 %1（%2s）").arg(name, QString::number(seconds, 'f', 1));
  Item item;
  item.id = id;
  item.path = QFileInfo(path).absoluteFilePath();
  item.date = QDateTime::currentDateTime();
  item.audioSeconds = seconds;
  item.appBundleID = appBundleID;
  emit itemsChanged();
  return item;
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
