#pragma once
// Field readers and writers shared by the record codecs, beyond the checked JSON helpers.
// Readers throw json::JsonDecodeError; run them inside json::decodeGuarded.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonCodec.h"

namespace tovrin::fields {

// An array whose every element is a string; a missing key or null is nullopt.
std::optional<std::vector<std::string>> readOptStringArray(const json::Json& obj, std::string_view key);
// A required object whose every member value is a string.
std::map<std::string, std::string> readStringMap(const json::Json& obj, std::string_view key);

json::Json stringArray(const std::vector<std::string>& values);
json::Json stringMap(const std::map<std::string, std::string>& values);  // {} when empty

}  // namespace tovrin::fields
