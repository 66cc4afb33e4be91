#pragma once
// Every user setting in one plain value; its JSON form is the whole of "settings.json".
// Decoding is tolerant of missing keys and nulls (the default stands in), but a value
// of the wrong type fails the whole decoding, so no half-read snapshot is ever used.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/JsonCodec.h"
#include "core/Uuid.h"

namespace tovrin {

struct SettingsSnapshot {
  static constexpr std::int64_t currentSchemaVersion = 1;

  std::int64_t schemaVersion = currentSchemaVersion;
  // macOS virtual key code and device-dependent modifier mask of the push-to-talk key
  // (61 / 0x40: right Option). The X11 layer translates them to a key.
  std::int64_t hotkeyKeyCode = 61;
  std::uint64_t hotkeyDeviceMask = 0x40;
  std::vector<std::string> languageHints = {"zh", "en"};
  bool launchAtLogin = false;
  std::optional<Uuid> defaultLLMProviderID;           // carried; nothing depends on it
  std::optional<Uuid> defaultASRProviderID;           // carried; nothing depends on it
  std::vector<std::string> privacyExcludedBundleIDs;  // app identifiers never persisted
  bool historyEnabled = true;
  // Days of history to keep. Absent, or any value below 1, keeps everything.
  std::optional<std::int64_t> historyRetentionDays;
  bool soundCuesEnabled = true;
  bool enableITN = true;
  bool commandModeEnabled = true;
  bool streamingEnabled = true;
  bool handsFreeEnabled = false;  // carried; nothing depends on it
  bool cleanupEnabled = true;

  bool operator==(const SettingsSnapshot&) const = default;

  // A schemaVersion below 1 becomes 1; nothing else changes.
  static SettingsSnapshot migrate(SettingsSnapshot snapshot);

  json::Json toJson() const;
  static SettingsSnapshot fromJson(const json::Json& j);  // throws json::JsonDecodeError
  static json::Decoded<SettingsSnapshot> decode(const json::Json& j);

  // The retention in days that actually prunes: nullopt when absent or below 1.
  std::optional<std::int64_t> effectiveRetentionDays() const;
  // The instant before which history records are pruned, or nullopt when nothing is
  // to be pruned (no retention, a retention below 1, or one reaching back beyond the
  // clock's range). Never overflows.
  static std::optional<std::chrono::system_clock::time_point> retentionCutoff(
      std::optional<std::int64_t> days, std::chrono::system_clock::time_point now);
  std::optional<std::chrono::system_clock::time_point> historyCutoff(
      std::chrono::system_clock::time_point now) const {
    return retentionCutoff(historyRetentionDays, now);
  }
};

}  // namespace tovrin
