#include "core/RecordFields.h"

#include <nlohmann/json.hpp>

namespace tovrin::fields {

namespace {

std::string keyText(std::string_view key) { return "\"" + std::string(key) + "\""; }

Uuid uuidFrom(const json::Json& v, std::string_view key) {
  const std::string text = json::asString(v, key);
  auto id = Uuid::parse(text);
  if (!id) throw json::JsonDecodeError(keyText(key) + " is not a valid identifier");
  return *id;
}

std::vector<std::string> stringsFrom(const json::Json& v, std::string_view key) {
  const json::Json& arr = json::requireArray(v, key);
  std::vector<std::string> out;
  out.reserve(arr.size());
  for (const auto& element : arr) out.push_back(json::asString(element, key));
  return out;
}

bool absent(const json::Json& obj, std::string_view key) {
  json::requireObject(obj, "record");
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null();
}

}  // namespace

Uuid readUuid(const json::Json& obj, std::string_view key) {
  return uuidFrom(json::requireKey(obj, key), key);
}

std::optional<Uuid> readOptUuid(const json::Json& obj, std::string_view key) {
  if (absent(obj, key)) return std::nullopt;
  return uuidFrom(obj.find(std::string(key)).value(), key);
}

std::vector<std::string> readStringArray(const json::Json& obj, std::string_view key) {
  return stringsFrom(json::requireKey(obj, key), key);
}

std::optional<std::vector<std::string>> readOptStringArray(const json::Json& obj, std::string_view key) {
  if (absent(obj, key)) return std::nullopt;
  return stringsFrom(obj.find(std::string(key)).value(), key);
}

std::map<std::string, std::string> readStringMap(const json::Json& obj, std::string_view key) {
  const json::Json& members = json::requireObject(json::requireKey(obj, key), key);
  std::map<std::string, std::string> out;
  for (auto it = members.begin(); it != members.end(); ++it) {
    out[it.key()] = json::asString(it.value(), key);
  }
  return out;
}

json::Json stringArray(const std::vector<std::string>& values) {
  json::Json arr = json::Json::array();
  for (const auto& v : values) arr.push_back(v);
  return arr;
}

json::Json stringMap(const std::map<std::string, std::string>& values) {
  json::Json obj = json::Json::object();
  for (const auto& [k, v] : values) obj[k] = v;
  return obj;
}

}  // namespace tovrin::fields
