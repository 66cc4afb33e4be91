#pragma once
// The one settings snapshot of the running program, loaded once from "settings.json".
// The store never writes by itself: a writer assigns a changed copy and then saves.
#include <QObject>
#include <QString>

#include "core/SettingsSnapshot.h"
#include "stores/JSONFileStore.h"

namespace tovrin {

class SettingsStore : public QObject {
  Q_OBJECT
 public:
  static inline const QString kFileName = QStringLiteral("settings.json");

  // `root` is the data folder. A missing file gives the defaults silently; an
  // undecodable one gives the defaults after it has been logged and moved aside.
  explicit SettingsStore(QString root, QObject* parent = nullptr);

  const SettingsSnapshot& settings() const { return settings_; }
  // Replaces the snapshot; `settingsChanged` only when it differs from the current one.
  void setSettings(const SettingsSnapshot& snapshot);
  // Writes the current snapshot to "settings.json" (atomic; logged on failure).
  bool save() const;

  // Where an unreadable "settings.json" was moved at start-up (empty when none was),
  // so the user can be told that the settings could not be read.
  const QString& unreadableFileKeptAside() const { return keptAside_; }
  const JSONFileStore& files() const { return files_; }

 signals:
  void settingsChanged();

 private:
  JSONFileStore files_;
  SettingsSnapshot settings_;
  QString keptAside_;
};

}  // namespace tovrin
