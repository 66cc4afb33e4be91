#pragma once
// Field readers shared by the record codecs, on top of the checked JSON helpers.
// Each throws json::JsonDecodeError; run them inside json::decodeGuarded.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonCodec.h"
#include "core/Uuid.h"

namespace tovrin::fields {

// A required identifier: a string of 8-4-4-4-12 hex digits (either case).
Uuid readUuid(const json::Json& obj, std::string_view key);
// The same, but a missing key or null is nullopt.
std::optional<Uuid> readOptUuid(const json::Json& obj, std::string_view key);
// A required array whose every element is a string.
std::vector<std::string> readStringArray(const json::Json& obj, std::string_view key);
// The same, but a missing key or null is nullopt.
std::optional<std::vector<std::string>> readOptStringArray(const json::Json& obj, std::string_view key);
// A required object whose every member value is a string.
std::map<std::string, std::string> readStringMap(const json::Json& obj, std::string_view key);

json::Json stringArray(const std::vector<std::string>& values);
json::Json stringMap(const std::map<std::string, std::string>& values);  // {} when empty

}  // namespace tovrin::fields
