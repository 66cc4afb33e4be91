#include "stores/UsageStore.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "stores/JSONFileStore.h"
#include "stores/StoreLogging.h"

namespace tovrin {

UsageStore::UsageStore(QString root, QObject* parent) : QObject(parent) {
  writer_.setMaxThreadCount(1);  // writes in the order they were asked for
  ensurePrivateDirectory(root);
  fileURL_ = root + QStringLiteral("/usage.json");
  removeStaleTemporaries(root, QStringLiteral("usage\\.json"), lcUsage());

  QFile file(fileURL_);
  if (!file.open(QIODevice::ReadOnly)) return;  // missing or unreadable: zeros
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return;
  file.close();
  auto decoded = json::decodeGuarded([&] {
    return UsageTally::fromJson(json::parse(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
  });
  if (decoded) {
    tally_ = std::move(decoded).value();
    return;
  }
  // Zeros from here on, but the old totals stay on disk under another name.
  QString error;
  const QString aside = moveAsideUnreadable(fileURL_, &error);
  if (!aside.isEmpty()) {
    qCWarning(lcUsage).noquote() << QStringLiteral("无法解码的 usage.json 已移至 %1：%2")
                                        .arg(QFileInfo(aside).fileName(),
                                             QString::fromUtf8(decoded.error().what()));
  } else {
    qCCritical(lcUsage).noquote() << QStringLiteral("无法移走 usage.json：%1").arg(error);
  }
}

UsageStore::~UsageStore() { writer_.waitForDone(); }

std::optional<QByteArray> UsageStore::encoded() const {
  try {
    return QByteArray::fromStdString(json::dump(tally_.toJson()));
  } catch (const std::exception&) {
    return std::nullopt;  // nothing that could not be encoded is written
  }
}

bool UsageStore::save() {
  const std::optional<QByteArray> bytes = encoded();
  if (!bytes) return false;
  // After the writes queued before it, which would otherwise overwrite it with older totals.
  writer_.waitForDone();
  QString error;
  const bool ok = writeFileAtomically(fileURL_, *bytes, &error);
  if (!ok) qCCritical(lcUsage).noquote() << QStringLiteral("用量保存失败：%1").arg(error);
  emit tallyChanged();
  return ok;
}

void UsageStore::saveInBackground() {
  const std::optional<QByteArray> bytes = encoded();
  if (!bytes) return;
  writer_.start([file = fileURL_, bytes = *bytes] {
    QString error;
    if (!writeFileAtomically(file, bytes, &error))
      qCCritical(lcUsage).noquote() << QStringLiteral("用量保存失败：%1").arg(error);
  });
  emit tallyChanged();
}

void UsageStore::flush() { writer_.waitForDone(); }

}  // namespace tovrin
