/*
 * Tests the tovrin::json helpers: parse and dump, typed readers that throw on a missing key or
 * wrong type, decodeGuarded, tagged-case encoding, strict dates and the nesting limit.
 * decodeGuarded runs a callable and turns any exception into a failed result. Most readers are
 * called inside decodeGuarded lambdas, so a throw becomes a result the test can inspect instead of
 * ending the test. The integer readers accept a float only when its value is integral and in
 * range, and refuse strings, booleans, null and arrays.
 */
#include "core/JsonCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

using namespace tovrin::json;
using namespace std::chrono;

namespace {

// Shorthand for parse; bad text throws, which decodeGuarded turns into an error.
Json obj(std::string_view text) { return parse(text); }

template <typename F>
std::string errorOf(F&& f) {
  auto d = decodeGuarded(std::forward<F>(f));
  return d.ok() ? std::string("<no error>") : std::string(d.error().what());
}

}  // namespace

TEST(JsonCodec, CheckedSignedIntegers) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> expected;  // nullopt: must fail
  };
  // The rows reject 2^64-1 because it fits only an unsigned type. They also reject 9.3e18, which
  // is integral but above INT64_MAX (about 9.22e18). 1e3 is accepted as the integer 1000, and a
  // missing key fails like a wrong type.
  const Row rows[] = {
      {R"({"v":0})", 0},
      {R"({"v":-1})", -1},
      {R"({"v":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"v":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"v":9223372036854775808})", std::nullopt},   // one past INT64_MAX
      {R"({"v":18446744073709551615})", std::nullopt},  // 2^64-1 never turns into -1
      {R"({"v":61.0})", 61},
      {R"({"v":-3.0})", -3},
      {R"({"v":1e3})", 1000},
      {R"({"v":2.5})", std::nullopt},
      {R"({"v":-0.5})", std::nullopt},
      {R"({"v":9.3e18})", std::nullopt},  // integral but out of range
      {R"({"v":"5"})", std::nullopt},
      {R"({"v":true})", std::nullopt},
      {R"({"v":null})", std::nullopt},
      {R"({"v":[1]})", std::nullopt},
      {R"({"w":1})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    // The JSON is parsed inside the lambda, so a parse error would also show up as a failed
    // result.
    auto d = decodeGuarded([&] { return readInt(obj(r.json), "v"); });
    if (r.expected) {
      // ASSERT returns from the whole test, so rows after an unexpected failure are not checked.
      ASSERT_TRUE(d.ok()) << d.error().what();
      EXPECT_EQ(d.value(), *r.expected);
    } else {
      EXPECT_FALSE(d.ok());
    }
  }
}

TEST(JsonCodec, CheckedUnsignedIntegers) {
  struct Row {
    const char* json;
    std::optional<std::uint64_t> expected;
  };
  // Negative values fail even when written as -1.0, and 1.9e19 is above UINT64_MAX (about
  // 1.84e19).
  const Row rows[] = {
      {R"({"v":0})", 0},
      {R"({"v":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"v":64.0})", 64},
      {R"({"v":-1})", std::nullopt},
      {R"({"v":-1.0})", std::nullopt},
      {R"({"v":0.5})", std::nullopt},
      {R"({"v":1.9e19})", std::nullopt},
      {R"({"v":false})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto d = decodeGuarded([&] { return readUInt(obj(r.json), "v"); });
    if (r.expected) {
      ASSERT_TRUE(d.ok()) << d.error().what();
      EXPECT_EQ(d.value(), *r.expected);
    } else {
      EXPECT_FALSE(d.ok());
    }
  }
  // Values built in memory as signed integers are read too.
  Json j = Json::object();
  // Assigning an int64_t stores a signed number, so readUInt must accept non-negative signed
  // values, not only unsigned ones.
  j["v"] = std::int64_t{7};
  // Called directly, so a throw here fails the test.
  EXPECT_EQ(readUInt(j, "v"), 7u);
}

TEST(JsonCodec, BooleansStringsAndDoubles) {
  EXPECT_TRUE(readBool(obj(R"({"v":true})"), "v"));
  EXPECT_FALSE(readBool(obj(R"({"v":false})"), "v"));
  // Numbers 1 and 0 and the string "true" are not coerced to booleans, and null fails.
  for (const char* bad : {R"({"v":1})", R"({"v":0})", R"({"v":"true"})", R"({"v":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeGuarded([&] { return readBool(obj(bad), "v"); }).ok());
  }
  EXPECT_EQ(readString(obj(R"({"v":"中文 text"})"), "v"), "中文 text");
  EXPECT_FALSE(decodeGuarded([] { return readString(obj(R"({"v":5})"), "v"); }).ok());
  EXPECT_DOUBLE_EQ(readDouble(obj(R"({"v":2})"), "v"), 2.0);
  EXPECT_DOUBLE_EQ(readDouble(obj(R"({"v":-1.25})"), "v"), -1.25);
  // readDouble takes any JSON number, including one that fits only in an unsigned 64-bit integer.
  EXPECT_DOUBLE_EQ(readDouble(obj(R"({"v":18446744073709551615})"), "v"), 18446744073709551615.0);
  EXPECT_FALSE(decodeGuarded([] { return readDouble(obj(R"({"v":"1"})"), "v"); }).ok());
  EXPECT_FALSE(decodeGuarded([] { return readDouble(obj(R"({"v":true})"), "v"); }).ok());
}

TEST(JsonCodec, OptionalReadersTreatMissingAndNullAsAbsentButWrongTypeFails) {
  // "b" is present with the wrong type, so the optional reader throws rather than returning
  // nullopt.
  const Json j = obj(R"({"n":null,"i":4,"s":"x","b":1})");
  EXPECT_EQ(readOptInt(j, "missing"), std::nullopt);
  EXPECT_EQ(readOptInt(j, "n"), std::nullopt);
  EXPECT_EQ(readOptInt(j, "i"), 4);
  EXPECT_EQ(readOptString(j, "s"), "x");
  EXPECT_EQ(readOptDouble(j, "n"), std::nullopt);
  EXPECT_FALSE(decodeGuarded([&] { return readOptBool(j, "b"); }).ok());
  EXPECT_FALSE(decodeGuarded([&] { return readOptInt(j, "s"); }).ok());
  // A present negative value fails readOptUInt just as it fails readUInt.
  EXPECT_FALSE(decodeGuarded([&] { return readOptUInt(obj(R"({"v":-2})"), "v"); }).ok());
}

TEST(JsonCodec, RequiredKeyErrorsNameTheKey) {
  // Both a missing key and a null value give an error text that contains the key name.
  EXPECT_NE(errorOf([] { return readString(obj(R"({})"), "displayName"); }).find("displayName"),
            std::string::npos);
  EXPECT_NE(
      errorOf([] { return readString(obj(R"({"displayName":null})"), "displayName"); }).find("displayName"),
      std::string::npos);
  // Not an object at all.
  EXPECT_FALSE(decodeGuarded([] { return readString(obj(R"([1,2])"), "x"); }).ok());
  // A top-level string also fails, like the array above.
  EXPECT_FALSE(decodeGuarded([] { return readString(obj(R"("text")"), "x"); }).ok());
}

TEST(JsonCodec, UuidsAndStringArrays) {
  // readUuid accepts lowercase hex, and toString writes it back in uppercase.
  const Json j = obj(R"({"id":"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d","hints":["zh","en"],"bad":["zh",1]})");
  EXPECT_EQ(readUuid(j, "id").toString(), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  EXPECT_EQ(readStringArray(j, "hints"), (std::vector<std::string>{"zh", "en"}));
  EXPECT_FALSE(decodeGuarded([&] { return readStringArray(j, "bad"); }).ok());
  EXPECT_FALSE(decodeGuarded([&] { return readStringArray(j, "id"); }).ok());
  // Braces, missing hyphens, an empty string and a number are all refused.
  for (const char* bad : {R"({"id":"{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}"})",
                          R"({"id":"0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D"})", R"({"id":""})", R"({"id":17})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeGuarded([&] { return readUuid(obj(bad), "id"); }).ok());
  }
  EXPECT_EQ(readOptUuid(obj(R"({"id":null})"), "id"), std::nullopt);
  EXPECT_EQ(readIntInRange(obj(R"({"v":5})"), "v", 0, 10), 5);
  // 11 is above the upper bound 10, so the read fails.
  EXPECT_FALSE(decodeGuarded([] { return readIntInRange(obj(R"({"v":11})"), "v", 0, 10); }).ok());
}

TEST(JsonCodec, TaggedCases) {
  // The exact message readTaggedCase gives when the number of case keys is not one.
  const std::string keyCount = "Invalid number of keys found, expected one.";
  const Json j = obj(R"({"httpError":{"_0":"429"}})");
  auto [name, payload] = readTaggedCase(j);  // payload points into j
  EXPECT_EQ(name, "httpError");
  EXPECT_EQ(readString(*payload, "_0"), "429");

  // These calls read only .first. The object is a temporary, so a payload pointer into it would
  // dangle once the full expression ends.
  EXPECT_EQ(errorOf([] { return readTaggedCase(obj(R"({})")).first; }), keyCount);
  EXPECT_EQ(errorOf([] { return readTaggedCase(obj(R"({"a":{},"b":{}})")).first; }), keyCount);
  // A single key whose value is null or an array fails, and so does a non-object at top level.
  EXPECT_FALSE(decodeGuarded([] { return readTaggedCase(obj(R"({"a":null})")).first; }).ok());
  EXPECT_FALSE(decodeGuarded([] { return readTaggedCase(obj(R"({"a":[]})")).first; }).ok());
  EXPECT_FALSE(decodeGuarded([] { return readTaggedCase(obj(R"("a")")).first; }).ok());

  // With a case list, unknown keys do not count.
  EXPECT_EQ(readTaggedCase(obj(R"({"cleaned":{},"extra":1})"), {"cleaned", "noop"}).first, "cleaned");
  // The only key is not in the case list, so zero cases are found and the key-count error is
  // raised.
  EXPECT_EQ(errorOf([] {
              return readTaggedCase(obj(R"({"extra":{}})"), {"cleaned", "noop"}).first;
            }),
            keyCount);
  // Two listed cases present at once give the same key-count error.
  EXPECT_EQ(errorOf([] {
              return readTaggedCase(obj(R"({"cleaned":{},"noop":{}})"), {"cleaned", "noop"}).first;
            }),
            keyCount);

  EXPECT_EQ(dump(taggedCase("noop", Json::object())), R"({"noop":{}})");
  // A null payload is written as an empty object, the same as Json::object().
  EXPECT_EQ(dump(taggedCase("noop", nullptr)), R"({"noop":{}})");
  Json p = Json::object();
  p["_0"] = "lengthRatio";
  EXPECT_EQ(dump(taggedCase("guardTripped", p)), R"({"guardTripped":{"_0":"lengthRatio"}})");
}

TEST(JsonCodec, DatesFormatAndParseStrictly) {
  // 2025-03-01 at 09:30:12 UTC, built from a day count plus hours, minutes and seconds.
  const Seconds t = sys_days{2025y / March / 1} + 9h + 30min + 12s;
  EXPECT_EQ(formatDate(t), "2025-03-01T09:30:12Z");
  EXPECT_EQ(parseDate("2025-03-01T09:30:12Z"), t);
  EXPECT_EQ(formatDate(Seconds{}), "1970-01-01T00:00:00Z");
  // One second before the epoch parses to a negative value.
  EXPECT_EQ(parseDate("1969-12-31T23:59:59Z"), Seconds{} - 1s);
  EXPECT_EQ(parseDate("2024-02-29T23:59:59Z"), sys_days{2024y / February / 29} + 23h + 59min + 59s);
  // Refused: fractional seconds, an offset, no Z, a space separator, lowercase t and z, month 13,
  // Feb 29 in a non-leap year, hour 24, minute 60, second 60, a two-digit year, an empty string
  // and full-width digits.
  for (const char* bad : {"2025-03-01T09:30:12.5Z", "2025-03-01T09:30:12+08:00", "2025-03-01T09:30:12",
                          "2025-03-01 09:30:12Z", "2025-03-01t09:30:12z", "2025-13-01T09:30:12Z",
                          "2025-02-29T09:30:12Z", "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z",
                          "2025-03-01T09:30:60Z", "25-03-01T09:30:12Z", "", "２０２５-03-01T09:30:12Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseDate(bad), std::nullopt);
  }
  // Round trip over a spread of instants.
  for (std::int64_t s : {0LL, 1LL, 86399LL, 951782400LL, 1740821412LL, 4102444799LL}) {
    const Seconds x{seconds{s}};
    EXPECT_EQ(parseDate(formatDate(x)), x) << s;
  }
  EXPECT_FALSE(
      decodeGuarded([] { return readDate(obj(R"({"date":"2025-03-01T09:30:12.000Z"})"), "date"); }).ok());
  EXPECT_FALSE(decodeGuarded([] { return readDate(obj(R"({"date":1740821412})"), "date"); }).ok());
}

TEST(JsonCodec, ParseAndDump) {
  // Truncated text, empty input, an invalid UTF-8 byte inside a string and a number that overflows
  // a double are all refused.
  EXPECT_FALSE(decodeGuarded([] { return parse("{\"a\":"); }).ok());
  EXPECT_FALSE(decodeGuarded([] { return parse(""); }).ok());
  EXPECT_FALSE(decodeGuarded([] { return parse("{\"a\":\"\xff\"}"); }).ok());
  EXPECT_FALSE(decodeGuarded([] { return parse("{\"a\":1e999}"); }).ok());

  // Field order is kept; "/" and non-ASCII are written raw; integers stay integers.
  Json j = Json::object();
  j["z"] = "a/b";
  j["a"] = "（中文）—";
  j["n"] = std::int64_t{2000};
  EXPECT_EQ(dump(j), R"({"z":"a/b","a":"（中文）—","n":2000})");

  // Invalid UTF-8 is replaced, never thrown.
  Json bad = Json::object();
  bad["t"] = std::string("ok\xff\xfe!");
  std::string out;
  ASSERT_NO_THROW(out = dump(bad));
  // Each of the two invalid bytes becomes its own three-byte replacement sequence, and the rest of
  // the text is kept.
  EXPECT_EQ(out, "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}");
  // An indent argument gives multi-line output.
  EXPECT_NE(dump(j, 2).find('\n'), std::string::npos);
}

namespace {
// Returns `levels` openers, "1", then `levels` closers; for example nested(2, "[", "]") is
// "[[1]]".
std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s.append(open);
  s.append("1");
  for (int i = 0; i < levels; ++i) s.append(close);
  return s;
}
}  // namespace

TEST(JsonCodec, DeepNestingIsRefusedBeforeAnyValueIsBuilt) {
  // At the limit: parsed. One level more: refused, whatever the mix of brackets.
  EXPECT_TRUE(decodeGuarded([] { return parse(nested(kMaxNestingDepth, "[", "]")); }).ok());
  // Objects nested kMaxNestingDepth - 1 deep parse; the refused "objects" case below wraps
  // kMaxNestingDepth of them in one more, for kMaxNestingDepth + 1.
  EXPECT_TRUE(decodeGuarded([] { return parse(nested(kMaxNestingDepth - 1, R"({"a":)", "}")); }).ok());
  const struct {
    const char* label;
    std::string text;
  } refused[] = {
      {"arrays", nested(kMaxNestingDepth + 1, "[", "]")},
      {"objects", "{\"x\":" + nested(kMaxNestingDepth, R"({"a":)", "}") + "}"},
      // The shape that overflowed the stack: a deep value followed by another key.
      {"deep value then a key", "{\"a\":" + nested(200'000, "[", "]") + ",\"b\":1}"},
      {"unclosed", std::string(500'000, '[')},
  };
  // Each input must fail with a message mentioning "nested". Because the half-million unclosed
  // brackets also fail that way, the depth check fires before the missing closers are noticed.
  for (const auto& c : refused) {
    auto d = decodeGuarded([&] { return parse(c.text); });
    ASSERT_FALSE(d.ok()) << c.label;
    EXPECT_NE(std::string(d.error().what()).find("nested"), std::string::npos) << c.label;
  }
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string brackets = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto d = decodeGuarded([&] { return parse(brackets); });
  ASSERT_TRUE(d.ok()) << d.error().what();
  EXPECT_EQ(d.value()[0].get<std::string>().size(), 2001u);
}

TEST(JsonCodec, DecodeGuardedTurnsEveryExceptionIntoAnError) {
  // Exceptions that are not JSON errors are caught too, and the error message is their what().
  auto d1 = decodeGuarded([]() -> int { throw std::out_of_range("boom"); });
  ASSERT_FALSE(d1.ok());
  EXPECT_STREQ(d1.error().what(), "boom");
  // at(5) on a one-element array throws, and decodeGuarded catches it.
  auto d2 = decodeGuarded([] { return parse("[1]").at(5).get<int>(); });
  EXPECT_FALSE(d2.ok());
}
