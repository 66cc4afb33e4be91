#pragma once
// Launch at login through the XDG autostart folder: "tovrin.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). The file is the state:
// the switch reads it, so it can never disagree with what the session will do.
#include <QString>

namespace tovrin::windows {

class Autostart {
 public:
  static inline const QString kFileName = QStringLiteral("tovrin.desktop");

  // `directory` empty: the user's autostart folder.
  explicit Autostart(QString directory = QString());

  static QString defaultDirectory();
  QString filePath() const;

  // True when our entry exists and is not switched off (Hidden=true or
  // X-GNOME-Autostart-enabled=false, as a desktop's own settings may write).
  bool isEnabled() const;
  // Writes (atomically) or removes the entry; false when that failed. Removing an
  // entry that is not there succeeds.
  bool setEnabled(bool enabled) const;

  // The Exec= value that starts `program`, quoted and escaped for a desktop entry;
  // empty when the path cannot be written there (control characters).
  static QString execLine(const QString& program);
  // The program to start at login: the AppImage when running from one, else this
  // executable.
  static QString program();

 private:
  QString dir_;
};

}  // namespace tovrin::windows
