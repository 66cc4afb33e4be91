/*
 * Tests JSON encoding and decoding of the four dictionary record types: entries, replacement
 * rules, snippets and learn candidates. toJson must round-trip through text with every field and a
 * fixed key order. decode is strict. It requires every key, rejects nulls, wrong types,
 * out-of-range integers and malformed identifiers, and reports failure without throwing, even for
 * non-objects. Unknown keys are ignored. Entry and rule identifiers parse as hyphenated UUIDs in
 * either case and are written upper case, while snippet identifiers are kept as any text.
 */
#include "core/DictionaryRecords.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace tovrin;
using json::Json;

namespace {

// The same identifier in both cases. Decoding accepts either, and toJson always writes the
// upper-case form.
const char* kUpperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* kLowerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only ever called with kUpperId, which parses.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Each fixture is a valid record with every key present. EveryKeyIsRequiredAndNullFails strips or
// nulls one key at a time from these fixtures.
Json entryJson() {
  return Json::parse(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","canonical":"Kubernetes",
    "aliases":["酷伯内提斯","cube netties"],"pinned":true,"autoLearned":false,"hitCount":3})");
}
Json ruleJson() {
  return Json::parse(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","from":"a","to":"b","enabled":true})");
}
Json snippetJson() {
  return Json::parse(
      R"({"id":"snip_a1b2c3d4","trigger":"我的地址","body":"北京市\n朝阳区","requireConfirm":true,"enabled":true})");
}
Json candidateJson() { return Json::parse(R"({"from":"酷伯","to":"Kubernetes","count":2})"); }

// Reduces a decode result to a bool, so the tables below can hold one function pointer per record
// type.
template <typename T>
bool decodes(const Json& j) {
  return T::decode(j).ok();
}

// The expected key orders are not alphabetical, so these checks rely on Json keeping keys in
// insertion order.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(DictionaryRecords, RoundTripKeepsEveryFieldAndKeyOrder) {
  // A negative hitCount and the indented dump in the round trip check that formatting and sign
  // both survive.
  DictionaryEntry entry{uuid(kUpperId), "Kubernetes", {"酷伯内提斯", "cube netties"}, true, true, -7};
  auto e = DictionaryEntry::decode(json::parse(json::dump(entry.toJson(), 2)));
  ASSERT_TRUE(e.ok()) << e.error().what();
  EXPECT_EQ(e.value(), entry);
  EXPECT_EQ(keysOf(entry.toJson()),
            (std::vector<std::string>{"id", "canonical", "aliases", "pinned", "autoLearned", "hitCount"}));

  // The slash and embedded quotes must survive JSON escaping unchanged.
  ReplacementRule rule{uuid(kUpperId), "from/x", "to \"y\"", false};
  auto r = ReplacementRule::decode(json::parse(json::dump(rule.toJson())));
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r.value(), rule);
  EXPECT_EQ(keysOf(rule.toJson()), (std::vector<std::string>{"id", "from", "to", "enabled"}));

  Snippet snippet{"x y/⟦", "我的地址", "line 1\nline 2", true, false};
  auto s = Snippet::decode(json::parse(json::dump(snippet.toJson())));
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ(s.value(), snippet);
  EXPECT_EQ(keysOf(snippet.toJson()),
            (std::vector<std::string>{"id", "trigger", "body", "requireConfirm", "enabled"}));

  LearnCandidate candidate{"酷伯", "Kubernetes", 5};
  auto c = LearnCandidate::decode(json::parse(json::dump(candidate.toJson())));
  ASSERT_TRUE(c.ok()) << c.error().what();
  EXPECT_EQ(c.value(), candidate);
  EXPECT_EQ(keysOf(candidate.toJson()), (std::vector<std::string>{"from", "to", "count"}));
}

// An empty alias list decodes, and is written back as an empty array rather than dropped or
// nulled.
TEST(DictionaryRecords, EmptyAliasesStayAnEmptyArray) {
  Json j = entryJson();
  j["aliases"] = Json::array();
  auto e = DictionaryEntry::decode(j);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value().aliases.empty());
  const Json out = e.value().toJson();
  ASSERT_TRUE(out["aliases"].is_array());
  EXPECT_TRUE(out["aliases"].empty());
}

TEST(DictionaryRecords, LowerCaseIdentifierIsReadAndWrittenUpperCase) {
  Json j = ruleJson();
  j["id"] = kLowerId;
  auto r = ReplacementRule::decode(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().toJson()["id"], kUpperId);

  Json e = entryJson();
  e["id"] = kLowerId;
  ASSERT_TRUE(DictionaryEntry::decode(e).ok());
  EXPECT_EQ(DictionaryEntry::decode(e).value().toJson()["id"], kUpperId);
}

// Snippet ids are taken verbatim, including the empty string, bracketed text and a UUID-shaped
// string. They are not parsed or normalised.
TEST(DictionaryRecords, SnippetIdIsAnyTextKeptVerbatim) {
  for (const char* id :
       {"snip_a1b2c3d4", "x y/⟦", "", "0F8FAD5B-D9CB-469F-A165-70867728950E", "⟦SNIPPET:1⟧"}) {
    Json j = snippetJson();
    j["id"] = id;
    auto s = Snippet::decode(j);
    ASSERT_TRUE(s.ok()) << id;
    EXPECT_EQ(s.value().id, id);
    EXPECT_EQ(s.value().toJson()["id"], id);
  }
}

// Extra keys, even one whose value is null, do not fail a record.
TEST(DictionaryRecords, UnknownKeysAreIgnored) {
  Json e = entryJson();
  e["futureField"] = {{"x", 1}};
  EXPECT_TRUE(decodes<DictionaryEntry>(e));
  Json s = snippetJson();
  s["note"] = nullptr;
  EXPECT_TRUE(decodes<Snippet>(s));
}

// For every key of every fixture, both removing the key and setting it to null must fail the
// decode.
TEST(DictionaryRecords, EveryKeyIsRequiredAndNullFails) {
  struct Case {
    const char* name;
    Json base;
    bool (*decodeOk)(const Json&);
  };
  const std::vector<Case> cases = {
      {"DictionaryEntry", entryJson(), &decodes<DictionaryEntry>},
      {"ReplacementRule", ruleJson(), &decodes<ReplacementRule>},
      {"Snippet", snippetJson(), &decodes<Snippet>},
      {"LearnCandidate", candidateJson(), &decodes<LearnCandidate>},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.decodeOk(c.base)) << c.name;
    for (auto it = c.base.begin(); it != c.base.end(); ++it) {
      Json missing = c.base;
      missing.erase(it.key());
      EXPECT_FALSE(c.decodeOk(missing)) << c.name << " without " << it.key();
      Json nulled = c.base;
      nulled[it.key()] = nullptr;
      EXPECT_FALSE(c.decodeOk(nulled)) << c.name << " with null " << it.key();
    }
  }
}

TEST(DictionaryRecords, MalformedValuesFailTheRecord) {
  struct Case {
    const char* label;
    Json base;
    const char* key;
    Json value;
    bool (*decodeOk)(const Json&);
  };
  // hitCount must be a whole number within signed 64-bit range, so 2^63, fractions, strings and
  // bools fail. Booleans accept no numbers or strings, and identifiers must be exactly the
  // hyphenated 36-character hex form. Rule ids follow the same UUID rule as entry ids, unlike
  // snippet ids.
  const std::vector<Case> cases = {
      {"fraction hitCount", entryJson(), "hitCount", 2.5, &decodes<DictionaryEntry>},
      {"string hitCount", entryJson(), "hitCount", "3", &decodes<DictionaryEntry>},
      {"hitCount above Int64", entryJson(), "hitCount", Json::parse("9223372036854775808"),
       &decodes<DictionaryEntry>},
      {"bool hitCount", entryJson(), "hitCount", true, &decodes<DictionaryEntry>},
      {"aliases not array", entryJson(), "aliases", "a", &decodes<DictionaryEntry>},
      {"alias not string", entryJson(), "aliases", Json::parse(R"(["a",1])"), &decodes<DictionaryEntry>},
      {"alias null", entryJson(), "aliases", Json::parse(R"(["a",null])"), &decodes<DictionaryEntry>},
      {"pinned as number", entryJson(), "pinned", 1, &decodes<DictionaryEntry>},
      {"autoLearned as string", entryJson(), "autoLearned", "false", &decodes<DictionaryEntry>},
      {"canonical as number", entryJson(), "canonical", 5, &decodes<DictionaryEntry>},
      {"entry id braces", entryJson(), "id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
       &decodes<DictionaryEntry>},
      {"entry id no hyphens", entryJson(), "id", "0F8FAD5BD9CB469FA16570867728950E",
       &decodes<DictionaryEntry>},
      {"entry id short", entryJson(), "id", "0F8FAD5B-D9CB-469F-A165-70867728950", &decodes<DictionaryEntry>},
      {"entry id not hex", entryJson(), "id", "ZF8FAD5B-D9CB-469F-A165-70867728950E",
       &decodes<DictionaryEntry>},
      {"entry id number", entryJson(), "id", 42, &decodes<DictionaryEntry>},
      {"rule id text", ruleJson(), "id", "rule-1", &decodes<ReplacementRule>},
      {"rule enabled as string", ruleJson(), "enabled", "true", &decodes<ReplacementRule>},
      {"rule to as array", ruleJson(), "to", Json::array(), &decodes<ReplacementRule>},
      {"snippet id number", snippetJson(), "id", 7, &decodes<Snippet>},
      {"snippet body object", snippetJson(), "body", Json::object(), &decodes<Snippet>},
      {"snippet requireConfirm 0", snippetJson(), "requireConfirm", 0, &decodes<Snippet>},
      {"candidate count fraction", candidateJson(), "count", 1.5, &decodes<LearnCandidate>},
      {"candidate count string", candidateJson(), "count", "2", &decodes<LearnCandidate>},
  };
  for (const auto& c : cases) {
    Json j = c.base;
    j[c.key] = c.value;
    EXPECT_FALSE(c.decodeOk(j)) << c.label;
  }
}

// decode on a null, number, string or array must return a failed result instead of throwing.
TEST(DictionaryRecords, NonObjectsFailWithoutThrowing) {
  for (const Json& j : {Json(nullptr), Json(1), Json("x"), Json::array()}) {
    EXPECT_FALSE(DictionaryEntry::decode(j).ok());
    EXPECT_FALSE(ReplacementRule::decode(j).ok());
    EXPECT_FALSE(Snippet::decode(j).ok());
    EXPECT_FALSE(LearnCandidate::decode(j).ok());
  }
}

// Both ends of the signed 64-bit range round-trip exactly. 3.0 is accepted and written back as 3,
// while 2.5 in the malformed table is rejected.
TEST(DictionaryRecords, HitCountAcceptsTheWholeSignedRange) {
  for (const char* text : {"-9223372036854775808", "9223372036854775807", "0"}) {
    Json j = entryJson();
    j["hitCount"] = Json::parse(text);
    auto e = DictionaryEntry::decode(j);
    ASSERT_TRUE(e.ok()) << text;
    EXPECT_EQ(e.value().toJson()["hitCount"].dump(), text);
  }
  // A whole-number float is a whole number: it reads as the integer and is written back as one.
  Json j = entryJson();
  j["hitCount"] = Json::parse("3.0");
  auto e = DictionaryEntry::decode(j);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().hitCount, 3);
  EXPECT_EQ(e.value().toJson()["hitCount"].dump(), "3");
}

TEST(DictionaryRecords, LearnCandidateIdJoinsWithArrow) {
  // The id joins from and to with U+2192, so a candidate's id is derived rather than stored.
  EXPECT_EQ((LearnCandidate{"酷伯", "Kubernetes", 1}.id()), "酷伯\u2192Kubernetes");
}
