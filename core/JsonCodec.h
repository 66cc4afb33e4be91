#pragma once
// The one set of JSON helpers every stored record's codec uses.
//
// Rules: keys equal field names and are written in field order (ordered_json);
// unknown keys are ignored; a missing required key, a null where none is allowed,
// or a value of the wrong JSON type fails the whole payload. Numbers are read
// checked (2.5 is not an integer, -1 is not unsigned; 61.0 reads as 61).
// Booleans are true/false only. Decoding never lets an exception escape: every
// failure is a JsonDecodeError.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Uuid.h"

namespace tovrin::json {

using Json = nlohmann::ordered_json;

// A decode failure with a readable description (the path of the bad key when known).
struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Result of decoding: the value or the error. (No std::expected on g++ 12.)
template <typename T>
class Decoded {
 public:
  Decoded(T value) : v_(std::move(value)) {}                // NOLINT(implicit)
  Decoded(JsonDecodeError error) : v_(std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const JsonDecodeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, JsonDecodeError> v_;
};

// ---- Readers: throw JsonDecodeError (only inside a codec; wrap with `decodeGuarded`).
// `key` reads obj[key]; a missing key or null throws unless the Opt variant is used,
// which returns nullopt for a missing key or null.
const Json& requireObject(const Json& j, std::string_view what);
const Json& requireArray(const Json& j, std::string_view what);
const Json& requireKey(const Json& obj, std::string_view key);  // present and not null

std::string readString(const Json& obj, std::string_view key);
bool readBool(const Json& obj, std::string_view key);
std::int64_t readInt(const Json& obj, std::string_view key);    // signed 64-bit, checked
std::uint64_t readUInt(const Json& obj, std::string_view key);  // unsigned 64-bit, checked
double readDouble(const Json& obj, std::string_view key);       // any JSON number

std::optional<std::string> readOptString(const Json& obj, std::string_view key);
std::optional<bool> readOptBool(const Json& obj, std::string_view key);
std::optional<std::int64_t> readOptInt(const Json& obj, std::string_view key);
std::optional<std::uint64_t> readOptUInt(const Json& obj, std::string_view key);
std::optional<double> readOptDouble(const Json& obj, std::string_view key);

// Value-level checked conversions (for array elements and enum payloads).
std::string asString(const Json& v, std::string_view what);
bool asBool(const Json& v, std::string_view what);
std::int64_t asInt(const Json& v, std::string_view what);
std::uint64_t asUInt(const Json& v, std::string_view what);
double asDouble(const Json& v, std::string_view what);
std::int64_t asIntInRange(const Json& v, std::string_view what, std::int64_t min, std::int64_t max);
Uuid asUuid(const Json& v, std::string_view what);  // canonical 8-4-4-4-12, either case
std::vector<std::string> asStringArray(const Json& v, std::string_view what);

// Keyed forms of the above.
std::int64_t readIntInRange(const Json& obj, std::string_view key, std::int64_t min, std::int64_t max);
Uuid readUuid(const Json& obj, std::string_view key);
std::optional<Uuid> readOptUuid(const Json& obj, std::string_view key);
std::vector<std::string> readStringArray(const Json& obj, std::string_view key);

// An enumeration with payloads is an object with exactly one key naming the case;
// that key holds an object of payload fields ("_0" for an unlabelled payload), or {}.
// Returns the case name and its payload object (a pointer into `v`: keep `v` alive). Exact failure text for a
// wrong key count: "Invalid number of keys found, expected one."
std::pair<std::string, const Json*> readTaggedCase(const Json& v);
// As above, but only keys naming one of `cases` count; other keys are ignored. Zero or
// several case keys fail with the same text.
std::pair<std::string, const Json*> readTaggedCase(const Json& v,
                                                   std::initializer_list<std::string_view> cases);
Json taggedCase(std::string_view name, Json payload);  // payload must be an object (null means {})

// A double as a JSON number; whole values within ±2^53 are written as integers
// ("audioSeconds":2 rather than 2.0), the way other writers of these files do.
Json numberValue(double d);

// ---- Dates: "YYYY-MM-DDTHH:MM:SSZ", UTC, whole seconds.
using Seconds = std::chrono::sys_seconds;
std::string formatDate(Seconds t);
std::optional<Seconds> parseDate(std::string_view text);  // nullopt for any other shape
Seconds readDate(const Json& obj, std::string_view key);

// ---- Text I/O.
// Arrays and objects nested deeper than this are refused by `parse`. Our own files need
// fewer than ten levels.
inline constexpr int kMaxNestingDepth = 64;
// Parses text; any syntax error, or nesting deeper than kMaxNestingDepth, becomes
// JsonDecodeError.
Json parse(std::string_view text);
// Serialises; invalid UTF-8 is replaced (U+FFFD), never thrown. indent < 0: compact.
std::string dump(const Json& j, int indent = -1);

// Runs a decoding function and turns every exception (JsonDecodeError,
// nlohmann::json::exception, std::exception) into a Decoded error.
template <typename F>
auto decodeGuarded(F&& f) -> Decoded<decltype(f())> {
  try {
    return Decoded<decltype(f())>(f());
  } catch (const JsonDecodeError& e) {
    return Decoded<decltype(f())>(e);
  } catch (const std::exception& e) {
    return Decoded<decltype(f())>(JsonDecodeError(e.what()));
  }
}

}  // namespace tovrin::json
