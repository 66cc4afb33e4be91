/*
 * Typed reading and writing over nlohmann::json in which every failure becomes a JsonDecodeError
 * whose message names the offending key or value. The as* functions check one value's type and
 * range; the read* functions first require the key to be present and non-null, then call the
 * matching as* function with the quoted key as label; the readOpt* functions treat a missing or
 * null key as absent. Tagged enumerations are objects with a single case key, dates use one fixed
 * UTC text form, and parse refuses deep nesting before nlohmann builds anything.
 */
#include "core/JsonCodec.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/Uuid.h"

namespace tovrin::json {

namespace {

// Joins the label and the problem, so fail("\"id\"", "missing") throws "\"id\": missing";
// [[noreturn]] lets callers such as asInt end on it without a return.
[[noreturn]] void fail(std::string_view what, std::string_view problem) {
  std::string msg;
  msg.reserve(what.size() + problem.size() + 2);
  msg.append(what).append(": ").append(problem);
  throw JsonDecodeError(msg);
}

// keyLabel("hitCount") gives "\"hitCount\"", the label used in every keyed error.
std::string keyLabel(std::string_view key) {
  std::string s = "\"";
  s.append(key).append("\"");
  return s;
}

const char* typeName(const Json& v) { return v.type_name(); }

// 2^63 and 2^64 are exactly representable as doubles; the ranges below are half-open.
constexpr double kTwo63 = 9223372036854775808.0;
// The largest int64 does not fit a double and rounds up to 2^63, so the checks compare against
// these exact powers with >= instead of against numeric_limits.
constexpr double kTwo64 = 18446744073709551616.0;

// Rejects NaN and infinities through isfinite before trunc, so only values like 3.0 or -0.0 pass.
bool isWholeNumber(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// A null value counts as absent here, which is what lets the optional readers accept null.
const Json* findKey(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const Json& requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) fail(what, std::string("expected an object, found ") + typeName(j));
  return j;
}

const Json& requireArray(const Json& j, std::string_view what) {
  if (!j.is_array()) fail(what, std::string("expected an array, found ") + typeName(j));
  return j;
}

const Json& requireKey(const Json& obj, std::string_view key) {
  // The object check comes first, so asking an array for a key fails with "record: expected an
  // object, found array".
  requireObject(obj, "record");
  auto it = obj.find(std::string(key));
  if (it == obj.end()) fail(keyLabel(key), "missing");
  // Missing and null get different messages even though both are refused.
  if (it->is_null()) fail(keyLabel(key), "null is not allowed");
  return *it;
}

// ---- Value-level conversions.

std::string asString(const Json& v, std::string_view what) {
  if (!v.is_string()) fail(what, std::string("expected a string, found ") + typeName(v));
  // get_ref only succeeds on a real string, which the check above guarantees; the string is then
  // copied out.
  return v.get_ref<const std::string&>();
}

bool asBool(const Json& v, std::string_view what) {
  if (!v.is_boolean()) fail(what, std::string("expected true or false, found ") + typeName(v));
  return v.get<bool>();
}

std::int64_t asInt(const Json& v, std::string_view what) {
  // nlohmann stores parsed non-negative integers as unsigned, and is_number_integer is true for
  // both kinds, so unsigned values are routed to the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // For example 9223372036854775808 is one above the int64 maximum and fails here.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(what, "integer out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!isWholeNumber(d)) fail(what, "expected an integer, found a fraction");
    // -2^63 itself is allowed since it is the exact int64 minimum; 2^63 and above fail, as do
    // values below -2^63.
    if (d < -kTwo63 || d >= kTwo63) fail(what, "integer out of range");
    return static_cast<std::int64_t>(d);
  }
  fail(what, std::string("expected an integer, found ") + typeName(v));
}

// A negative integer such as -1 fails; a float such as 1.5e19 passes because it is whole and below
// 2^64.
std::uint64_t asUInt(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) fail(what, "expected a non-negative integer");
    return static_cast<std::uint64_t>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!isWholeNumber(d)) fail(what, "expected an integer, found a fraction");
    if (d < 0 || d >= kTwo64) fail(what, "expected a non-negative integer in range");
    return static_cast<std::uint64_t>(d);
  }
  fail(what, std::string("expected an integer, found ") + typeName(v));
}

double asDouble(const Json& v, std::string_view what) {
  if (!v.is_number()) fail(what, std::string("expected a number, found ") + typeName(v));
  // Integers are accepted too and converted, so values above 2^53 become the nearest double.
  return v.get<double>();
}

// Both bounds are inclusive: min 0 and max 10 accept 0 and 10.
std::int64_t asIntInRange(const Json& v, std::string_view what, std::int64_t min, std::int64_t max) {
  const auto i = asInt(v, what);
  if (i < min || i > max) fail(what, "integer out of range");
  return i;
}

Uuid asUuid(const Json& v, std::string_view what) {
  const auto s = asString(v, what);
  // An empty result from Uuid::parse means the text is not a UUID.
  auto id = Uuid::parse(s);
  if (!id) fail(what, "not a UUID");
  return *id;
}

std::vector<std::string> asStringArray(const Json& v, std::string_view what) {
  requireArray(v, what);
  std::vector<std::string> out;
  out.reserve(v.size());
  // Every element shares the array's label, so a bad element's error does not name its position.
  for (const auto& e : v) out.push_back(asString(e, what));
  return out;
}

// ---- Keyed readers.

std::string readString(const Json& obj, std::string_view key) {
  // The quoted key becomes the label, so a number under "canonical" fails as "\"canonical\":
  // expected a string, found number".
  return asString(requireKey(obj, key), keyLabel(key));
}
bool readBool(const Json& obj, std::string_view key) { return asBool(requireKey(obj, key), keyLabel(key)); }
std::int64_t readInt(const Json& obj, std::string_view key) {
  return asInt(requireKey(obj, key), keyLabel(key));
}
std::uint64_t readUInt(const Json& obj, std::string_view key) {
  return asUInt(requireKey(obj, key), keyLabel(key));
}
double readDouble(const Json& obj, std::string_view key) {
  return asDouble(requireKey(obj, key), keyLabel(key));
}

std::int64_t readIntInRange(const Json& obj, std::string_view key, std::int64_t min, std::int64_t max) {
  return asIntInRange(requireKey(obj, key), keyLabel(key), min, max);
}
Uuid readUuid(const Json& obj, std::string_view key) { return asUuid(requireKey(obj, key), keyLabel(key)); }
std::vector<std::string> readStringArray(const Json& obj, std::string_view key) {
  return asStringArray(requireKey(obj, key), keyLabel(key));
}

// Present but mistyped still throws; only a missing key or null gives nullopt.
std::optional<std::string> readOptString(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asString(*v, keyLabel(key));
  return std::nullopt;
}
std::optional<bool> readOptBool(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asBool(*v, keyLabel(key));
  return std::nullopt;
}
std::optional<std::int64_t> readOptInt(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asInt(*v, keyLabel(key));
  return std::nullopt;
}
std::optional<std::uint64_t> readOptUInt(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asUInt(*v, keyLabel(key));
  return std::nullopt;
}
std::optional<double> readOptDouble(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asDouble(*v, keyLabel(key));
  return std::nullopt;
}
std::optional<Uuid> readOptUuid(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  if (const Json* v = findKey(obj, key)) return asUuid(*v, keyLabel(key));
  return std::nullopt;
}

// ---- Enumerations with payloads.

namespace {
// Shared by both readTaggedCase overloads for zero or several matching keys.
constexpr const char* kKeyCountError = "Invalid number of keys found, expected one.";

// Every case payload must be an object, even a case that carries no data.
std::pair<std::string, const Json*> caseOf(const std::string& name, const Json& payload) {
  if (!payload.is_object())
    fail(keyLabel(name), std::string("expected an object, found ") + typeName(payload));
  return {name, &payload};
}
}  // namespace

// Exactly one key is required: {"a":{}} yields ("a", payload), while {} or two keys throw. The
// returned pointer refers into `v` and is valid only while `v` lives.
std::pair<std::string, const Json*> readTaggedCase(const Json& v) {
  requireObject(v, "enumeration");
  if (v.size() != 1) throw JsonDecodeError(kKeyCountError);
  const auto it = v.begin();
  return caseOf(it.key(), it.value());
}

// Unknown keys are ignored and exactly one listed key must appear: with cases a and b,
// {"x":1,"a":{}} yields a, while {"a":{},"b":{}} throws.
std::pair<std::string, const Json*> readTaggedCase(const Json& v,
                                                   std::initializer_list<std::string_view> cases) {
  requireObject(v, "enumeration");
  const Json* found = nullptr;
  std::string name;
  std::size_t count = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (auto c : cases) {
      if (it.key() == c) {
        ++count;
        found = &it.value();
        name = it.key();
        break;
      }
    }
  }
  if (count != 1) throw JsonDecodeError(kKeyCountError);
  return caseOf(name, *found);
}

// A null payload becomes {}, so taggedCase("a", nullptr) gives {"a":{}}, which readTaggedCase
// accepts; any other non-object throws std::invalid_argument rather than JsonDecodeError.
Json taggedCase(std::string_view name, Json payload) {
  if (payload.is_null()) payload = Json::object();
  if (!payload.is_object()) throw std::invalid_argument("taggedCase: payload must be an object");
  Json out = Json::object();
  out[std::string(name)] = std::move(payload);
  return out;
}

// Whole doubles within ±2^53 are written as integers, so 2.0 becomes 2; -0.0 stays a float to keep
// its sign, and 1.5 or 1e20 stay doubles.
Json numberValue(double d) {
  constexpr double kTwo53 = 9007199254740992.0;
  if (isWholeNumber(d) && d >= -kTwo53 && d <= kTwo53 && !(d == 0 && std::signbit(d)))
    return Json(static_cast<std::int64_t>(d));
  return Json(d);
}

// ---- Dates.

std::string formatDate(Seconds t) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so for times before the epoch the remainder passed to
  // hh_mm_ss is still a non-negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  // %04d pads smaller years to four digits; wider or negative years print more characters, which
  // the 48-byte buffer holds.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Returns nullopt for any other shape or an impossible date, such as month 13, day 30 of February
// or second 60.
std::optional<Seconds> parseDate(std::string_view s) {
  using namespace std::chrono;
  // Exactly "YYYY-MM-DDTHH:MM:SSZ": no fractions, no offsets, no lower-case separators.
  if (s.size() != 20) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    } else if (s[i] != shape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    // Every position read here was checked to be a digit above, and at most four digits are read,
    // so the int cannot overflow.
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // The text is taken as UTC; no offset is applied.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

// Missing, null or non-string keys fail in readString first; only well-typed text reaches the date
// check.
Seconds readDate(const Json& obj, std::string_view key) {
  const auto text = readString(obj, key);
  auto t = parseDate(text);
  if (!t) fail(keyLabel(key), "expected a date of the form YYYY-MM-DDTHH:MM:SSZ");
  return *t;
}

// ---- Text I/O.

namespace {

// The deepest nesting of arrays and objects in `text`, counted outside strings. Exact for
// well-formed JSON; for anything else the parser has the last word. Stops counting once
// past `limit`.
int nestingDepth(std::string_view text, int limit) {
  // The scan tracks only whether it is inside a string and the current depth.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Brackets inside strings are not counted: {"a":"[[["} has depth 1.
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        // Stopping here bounds the work on deeply nested input once the answer is known.
        if (deepest > limit) break;
      }
    } else if (c == ']' || c == '}') {
      // Extra closers can drive depth below zero; such text is left for the parser to reject.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parse(std::string_view text) {
  // Refused before any value is built: building (and copying) a deeply nested value
  // recurses once per level and can exhaust the stack, which no catch would survive.
  if (nestingDepth(text, kMaxNestingDepth) > kMaxNestingDepth) {
    throw JsonDecodeError("malformed JSON: nested more than " + std::to_string(kMaxNestingDepth) +
                          " levels deep");
  }
  try {
    // nlohmann exceptions are rethrown as JsonDecodeError, so callers need to catch only one type.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError(std::string("malformed JSON: ") + e.what());
  }
}

std::string dump(const Json& j, int indent) {
  // ensure_ascii is false, so non-ASCII text is written as UTF-8; invalid UTF-8 is replaced by
  // U+FFFD instead of throwing, and an indent of -1 gives compact output.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovrin::json
