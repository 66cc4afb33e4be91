#include "core/SettingsSnapshot.h"

#include <nlohmann/json.hpp>

#include "core/RecordFields.h"

namespace tovrin {

using json::Json;

SettingsSnapshot SettingsSnapshot::migrate(SettingsSnapshot snapshot) {
  if (snapshot.schemaVersion < currentSchemaVersion) snapshot.schemaVersion = currentSchemaVersion;
  return snapshot;
}

Json SettingsSnapshot::toJson() const {
  Json j = Json::object();
  j["schemaVersion"] = schemaVersion;
  j["hotkeyKeyCode"] = hotkeyKeyCode;
  j["hotkeyDeviceMask"] = hotkeyDeviceMask;
  j["languageHints"] = fields::stringArray(languageHints);
  j["launchAtLogin"] = launchAtLogin;
  if (defaultLLMProviderID) j["defaultLLMProviderID"] = defaultLLMProviderID->toString();
  if (defaultASRProviderID) j["defaultASRProviderID"] = defaultASRProviderID->toString();
  j["privacyExcludedBundleIDs"] = fields::stringArray(privacyExcludedBundleIDs);
  j["historyEnabled"] = historyEnabled;
  if (historyRetentionDays) j["historyRetentionDays"] = *historyRetentionDays;
  j["soundCuesEnabled"] = soundCuesEnabled;
  j["enableITN"] = enableITN;
  j["commandModeEnabled"] = commandModeEnabled;
  j["streamingEnabled"] = streamingEnabled;
  j["handsFreeEnabled"] = handsFreeEnabled;
  j["cleanupEnabled"] = cleanupEnabled;
  return j;
}

SettingsSnapshot SettingsSnapshot::fromJson(const Json& j) {
  json::requireObject(j, "settings");
  SettingsSnapshot s;  // every missing or null key keeps its default
  auto keepOr = [](auto& field, auto read) {
    if (auto v = read) field = std::move(*v);
  };
  keepOr(s.schemaVersion, json::readOptInt(j, "schemaVersion"));
  keepOr(s.hotkeyKeyCode, json::readOptInt(j, "hotkeyKeyCode"));
  keepOr(s.hotkeyDeviceMask, json::readOptUInt(j, "hotkeyDeviceMask"));
  keepOr(s.languageHints, fields::readOptStringArray(j, "languageHints"));
  keepOr(s.launchAtLogin, json::readOptBool(j, "launchAtLogin"));
  s.defaultLLMProviderID = json::readOptUuid(j, "defaultLLMProviderID");
  s.defaultASRProviderID = json::readOptUuid(j, "defaultASRProviderID");
  keepOr(s.privacyExcludedBundleIDs, fields::readOptStringArray(j, "privacyExcludedBundleIDs"));
  keepOr(s.historyEnabled, json::readOptBool(j, "historyEnabled"));
  s.historyRetentionDays = json::readOptInt(j, "historyRetentionDays");
  keepOr(s.soundCuesEnabled, json::readOptBool(j, "soundCuesEnabled"));
  keepOr(s.enableITN, json::readOptBool(j, "enableITN"));
  keepOr(s.commandModeEnabled, json::readOptBool(j, "commandModeEnabled"));
  keepOr(s.streamingEnabled, json::readOptBool(j, "streamingEnabled"));
  keepOr(s.handsFreeEnabled, json::readOptBool(j, "handsFreeEnabled"));
  keepOr(s.cleanupEnabled, json::readOptBool(j, "cleanupEnabled"));
  return s;
}

json::Decoded<SettingsSnapshot> SettingsSnapshot::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

std::optional<std::int64_t> SettingsSnapshot::effectiveRetentionDays() const {
  if (!historyRetentionDays || *historyRetentionDays < 1) return std::nullopt;
  return historyRetentionDays;
}

std::optional<std::chrono::system_clock::time_point> SettingsSnapshot::retentionCutoff(
    std::optional<std::int64_t> days, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  if (!days || *days < 1) return std::nullopt;
  // Whole seconds between the earliest representable instant and now; both ends are
  // rounded inwards, so going back at most this far stays within range.
  const std::int64_t nowSeconds = floor<seconds>(now).time_since_epoch().count();
  const std::int64_t minSeconds = ceil<seconds>(TimePoint::min()).time_since_epoch().count();
  if (nowSeconds <= minSeconds) return std::nullopt;
  std::uint64_t available = static_cast<std::uint64_t>(nowSeconds) - static_cast<std::uint64_t>(minSeconds);
  // The span subtracted must itself be a representable duration of the clock.
  const auto longest = static_cast<std::uint64_t>(floor<seconds>(TimePoint::duration::max()).count());
  if (available > longest) available = longest;
  constexpr std::uint64_t kSecondsPerDay = 86'400;
  if (static_cast<std::uint64_t>(*days) > available / kSecondsPerDay) return std::nullopt;
  // days * 86400 <= available: it fits the clock's duration and now minus it stays in range.
  const auto back = seconds(static_cast<std::int64_t>(static_cast<std::uint64_t>(*days) * kSecondsPerDay));
  return now - duration_cast<TimePoint::duration>(back);
}

}  // namespace tovrin
