#include "stores/StoreTestFixture.h"

#include <sys/stat.h>
#include <QDir>

namespace tovrin::test {

namespace {
std::mutex gMutex;
std::vector<LogLine>* gLines = nullptr;
QtMessageHandler gPrevious = nullptr;

void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  std::lock_guard lk(gMutex);
  if (gLines) gLines->push_back({type, QString::fromUtf8(ctx.category ? ctx.category : ""), msg});
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lk(gMutex);
  gLines = new std::vector<LogLine>();
  gPrevious = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(gPrevious);
  std::lock_guard lk(gMutex);
  delete gLines;
  gLines = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lk(gMutex);
  return *gLines;
}

int LogCapture::count(const QString& category, const QString& needle) const {
  int n = 0;
  for (const auto& l : lines()) {
    if (l.category == category && l.message.contains(needle)) ++n;
  }
  return n;
}

QStringList LogCapture::messages(const QString& category) const {
  QStringList out;
  for (const auto& l : lines()) {
    if (l.category == category) out << l.message;
  }
  return out;
}

QByteArray readBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

QStringList namesIn(const QString& dir) {
  QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

}  // namespace tovrin::test
