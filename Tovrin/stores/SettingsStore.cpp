#include "stores/SettingsStore.h"

#include <nlohmann/json.hpp>

namespace tovrin {

SettingsStore::SettingsStore(QString root, QObject* parent) : QObject(parent), files_(std::move(root)) {
  JsonLoadReport report;
  auto loaded = files_.load<SettingsSnapshot>(kFileName, &SettingsSnapshot::decode, &report);
  keptAside_ = report.keptAsidePath;
  // The file keeps an old schema version until the next save.
  settings_ = loaded ? SettingsSnapshot::migrate(std::move(*loaded)) : SettingsSnapshot{};
}

void SettingsStore::setSettings(const SettingsSnapshot& snapshot) {
  if (snapshot == settings_) return;
  settings_ = snapshot;
  emit settingsChanged();
}

bool SettingsStore::save() const { return files_.save(kFileName, settings_.toJson()); }

}  // namespace tovrin
