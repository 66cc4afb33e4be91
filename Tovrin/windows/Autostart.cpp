#include "windows/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tovrin::windows {

Autostart::Autostart(QString directory) : dir_(directory.isEmpty() ? defaultDirectory() : std::move(directory)) {}

QString Autostart::defaultDirectory() {
  // XDG_CONFIG_HOME, else ~/.config.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString Autostart::filePath() const { return dir_ + QLatin1Char('/') + kFileName; }

bool Autostart::isEnabled() const {
  QFile f(filePath());
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  bool inEntry = false;
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine()).trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const QString key = line.section(QLatin1Char('='), 0, 0).trimmed();
    const QString value = line.section(QLatin1Char('='), 1).trimmed();
    if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
    if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) return false;
  }
  return true;
}

QString Autostart::execLine(const QString& program) {
  for (QChar c : program)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
  // Inside a quoted argument ", `, $ and \ are escaped with a backslash; the value as
  // a whole is a string, whose own escape doubles every backslash; % is doubled for
  // the field codes.
  QString quoted;
  for (QChar c : program) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  return quoted;
}

QString Autostart::program() {
  const QString appImage = qEnvironmentVariable("APPIMAGE");
  if (!appImage.isEmpty() && QFileInfo(appImage).isFile()) return appImage;
  return QCoreApplication::applicationFilePath();
}

bool Autostart::setEnabled(bool enabled) const {
  if (!enabled) {
    QFile f(filePath());
    return !f.exists() || f.remove();
  }
  const QString exec = execLine(program());
  if (exec.isEmpty()) return false;
  if (!QDir().mkpath(dir_)) return false;
  QSaveFile f(filePath());
  if (!f.open(QIODevice::WriteOnly)) return false;
  // Concatenated, not formatted: the path may hold "%1" itself.
  const QByteArray body = QByteArrayLiteral("[Desktop Entry]\nType=Application\nName=Tovrin\nExec=") + exec.toUtf8() +
                          QByteArrayLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  if (f.write(body) != body.size()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

}  // namespace tovrin::windows
