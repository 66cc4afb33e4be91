#include <QSaveFile>

#include "stores/JSONFileStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "stores/StoreLogging.h"

namespace tovrin {

namespace {
// Taken while the program is loaded, before any store can have written anything.
const QDateTime kProcessStart = QDateTime::currentDateTimeUtc();
const QDateTime& processStartTime() { return kProcessStart; }

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kPrivateDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
}  // namespace

bool ensurePrivateDirectory(const QString& path, QString* error) {
  QFileInfo info(path);
  if (!info.isDir()) {
    if (!QDir().mkpath(path)) {
      if (error) *error = QStringLiteral("无法创建文件夹 %1").arg(path);
      return false;
    }
  }
  // Tighten an existing folder too: dictated text must not be readable by other users.
  QFile::setPermissions(path, kPrivateDir);
  if (!QFileInfo(path).isDir()) {
    if (error) *error = QStringLiteral("%1 不是文件夹").arg(path);
    return false;
  }
  return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile file(path);
  // Unbuffered: a failing write (disk full, size limit) is seen here. With Qt's buffer
  // the bytes would only go out while committing, where a failed flush does not stop
  // the rename, and a truncated file would replace the good one.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    if (error) *error = file.errorString();
    return false;
  }
  // Applies to the temporary file, so the content is never readable by others.
  file.setPermissions(kPrivateFile);
  if (file.write(bytes) != bytes.size()) {
    if (error) *error = file.errorString();
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  QFile::setPermissions(path, kPrivateFile);
  return true;
}

int removeStaleTemporaries(const QString& folder, const QString& targetPattern,
                           const QLoggingCategory& category) {
  const QRegularExpression name(
      QRegularExpression::anchoredPattern(QStringLiteral("(?:%1)\\.[A-Za-z]{6}").arg(targetPattern)));
  int removed = 0;
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& info : entries) {
    if (info.isSymLink() || !info.isFile() || !name.match(info.fileName()).hasMatch()) continue;
    if (!(info.lastModified() < processStartTime())) continue;
    if (QFile::remove(info.absoluteFilePath())) {
      ++removed;
    } else {
      qCWarning(category).noquote() << QStringLiteral("无法删除残留的临时文件 %1").arg(info.fileName());
    }
  }
  if (removed > 0) {
    qCInfo(category).noquote() << QStringLiteral("已删除 %1 个中断写入留下的临时文件").arg(removed);
  }
  return removed;
}

QString moveAsideUnreadable(const QString& path, QString* error) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = path + QStringLiteral(".unreadable-") + stamp;
  QString target = base;
  for (int n = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n) {
    target = base + QLatin1Char('-') + QString::number(n);
  }
  QFile file(path);
  if (!file.rename(target)) {
    if (error) *error = file.errorString();
    return {};
  }
  return target;
}

QString JSONFileStore::defaultRoot() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tovrin");
}

JSONFileStore::JSONFileStore(QString root) : root_(std::move(root)) {}

QString JSONFileStore::directory() const {
  ensurePrivateDirectory(root_);
  return root_;
}

void JSONFileStore::loadWith(const QString& name,
                             const std::function<std::optional<std::string>(const json::Json&)>& decode,
                             JsonLoadReport* report) const {
  JsonLoadReport local;
  JsonLoadReport& r = report ? *report : local;
  r = JsonLoadReport{};

  const QString path = filePath(name);
  // Each store loads once, at start-up: the moment to clear what interrupted saves left.
  removeStaleTemporaries(root_, QRegularExpression::escape(name), lcStore());
  // Missing or unreadable: silently absent. Only a file that is not there at all counts
  // as missing; one that cannot be read must not be replaced by a seed.
  const QFileInfo info(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (info.exists() || info.isSymLink()) r.outcome = JsonLoadReport::Outcome::Unreadable;
    return;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    r.outcome = JsonLoadReport::Outcome::Unreadable;
    return;
  }
  file.close();

  std::optional<std::string> failure;
  try {
    const json::Json j = json::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    failure = decode(j);
  } catch (const std::exception& e) {
    failure = std::string(e.what());
  }
  if (!failure) {
    r.outcome = JsonLoadReport::Outcome::Loaded;
    return;
  }

  r.outcome = JsonLoadReport::Outcome::Undecodable;
  r.decodeError = QString::fromStdString(*failure);
  qCCritical(lcStore).noquote() << QStringLiteral("解码 %1 失败：%2").arg(name, r.decodeError);

  // Keep the user's file: the store now runs on defaults and its next save would
  // otherwise replace a file that may hold hand-edited settings or custom providers.
  QString error;
  r.keptAsidePath = moveAsideUnreadable(path, &error);
  if (!r.keptAsidePath.isEmpty()) {
    qCWarning(lcStore).noquote()
        << QStringLiteral("无法解码的 %1 已移至 %2").arg(name, QFileInfo(r.keptAsidePath).fileName());
  } else {
    qCCritical(lcStore).noquote() << QStringLiteral("无法移走 %1：%2").arg(name, error);
  }
}

bool JSONFileStore::save(const QString& name, const json::Json& value) const {
  const QString path = filePath(name);
  std::string text;
  try {
    text = json::dump(value, 2);
  } catch (const std::exception& e) {
    qCCritical(lcStore).noquote()
        << QStringLiteral("写入 %1 失败：%2").arg(name, QString::fromUtf8(e.what()));
    return false;
  }
  QString error;
  if (!writeFileAtomically(path, QByteArray::fromStdString(text), &error)) {
    qCCritical(lcStore).noquote() << QStringLiteral("写入 %1 失败：%2").arg(name, error);
    return false;
  }
  return true;
}

}  // namespace tovrin
