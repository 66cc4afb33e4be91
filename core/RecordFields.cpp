#include "core/RecordFields.h"

#include <nlohmann/json.hpp>

namespace tovrin::fields {

std::optional<std::vector<std::string>> readOptStringArray(const json::Json& obj, std::string_view key) {
  json::requireObject(obj, "record");
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return json::asStringArray(*it, key);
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
