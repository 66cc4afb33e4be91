#include "stores/UsageStore.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "stores/JSONFileStore.h"
#include "stores/StoreLogging.h"

namespace tovrin {

UsageStore::UsageStore(QString root, QObject* parent) : QObject(parent) {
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

bool UsageStore::save() {
  std::string text;
  try {
    text = json::dump(tally_.toJson());
  } catch (const std::exception&) {
    return false;  // nothing that could not be encoded is written
  }
  QString error;
  const bool ok = writeFileAtomically(fileURL_, QByteArray::fromStdString(text), &error);
  if (!ok) qCCritical(lcUsage).noquote() << QStringLiteral("用量保存失败：%1").arg(error);
  emit tallyChanged();
  return ok;
}

}  // namespace tovrin
