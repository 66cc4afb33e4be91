#include "core/TranscriptRecord.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

using namespace tovrin;
using namespace std::chrono;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kKeyCount = "Invalid number of keys found, expected one.";

TranscriptRecord sampleRecord() {
  TranscriptRecord r;
  r.id = *Uuid::parse("5B1E2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
  r.date = sys_days{2025y / March / 1} + 9h + 30min + 12s;
  r.raw = "嗯 我们明天开会";
  r.final = "我们明天开会。";
  r.provenance = CleanupProvenance::cleaned();
  r.appBundleID = "com.microsoft.VSCode";
  r.audioSeconds = 2;
  r.asrProviderID = "qwen3-asr-flash";
  r.timings = StageTimings{2000, 480, 650, 310};
  return r;
}

}  // namespace

TEST(TranscriptRecord, ProvenanceEncodingsAreExactAndReadBack) {
  struct Row {
    CleanupProvenance value;
    const char* json;
  };
  const Row rows[] = {
      {CleanupProvenance::cleaned(), R"({"cleaned":{}})"},
      {CleanupProvenance::skippedHeuristic(), R"({"skippedHeuristic":{}})"},
      {CleanupProvenance::skippedAppRule(), R"({"skippedAppRule":{}})"},
      {CleanupProvenance::disabled(), R"({"disabled":{}})"},
      {CleanupProvenance::noop(), R"({"noop":{}})"},
      {CleanupProvenance::rawFallback(FallbackReason::timeout()),
       R"({"rawFallback":{"reason":{"timeout":{}}}})"},
      {CleanupProvenance::rawFallback(FallbackReason::circuitOpen()),
       R"({"rawFallback":{"reason":{"circuitOpen":{}}}})"},
      {CleanupProvenance::rawFallback(FallbackReason::snippetTokenMismatch()),
       R"({"rawFallback":{"reason":{"snippetTokenMismatch":{}}}})"},
      {CleanupProvenance::rawFallback(FallbackReason::httpError("429")),
       R"({"rawFallback":{"reason":{"httpError":{"_0":"429"}}}})"},
      {CleanupProvenance::rawFallback(FallbackReason::httpError("连接失败: host/path")),
       R"({"rawFallback":{"reason":{"httpError":{"_0":"连接失败: host/path"}}}})"},
      {CleanupProvenance::rawFallback(FallbackReason::guardTripped("lengthRatio")),
       R"({"rawFallback":{"reason":{"guardTripped":{"_0":"lengthRatio"}}}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(json::dump(r.value.toJson()), r.json);
    auto back = CleanupProvenance::decode(json::parse(r.json));
    ASSERT_TRUE(back.ok()) << back.error().what();
    EXPECT_EQ(back.value(), r.value);
  }
}

TEST(TranscriptRecord, ProvenanceMalformedCases) {
  struct Row {
    const char* json;
    const char* exactError;  // nullptr: any error
  };
  const Row rows[] = {
      {R"({})", kKeyCount.c_str()},
      {R"({"extra":{}})", kKeyCount.c_str()},
      {R"({"cleaned":{},"noop":{}})", kKeyCount.c_str()},
      {R"({"rawFallback":{"reason":{}}})", kKeyCount.c_str()},
      {R"({"rawFallback":{"reason":{"timeout":{},"circuitOpen":{}}}})", kKeyCount.c_str()},
      {R"({"Cleaned":{}})", kKeyCount.c_str()},  // case names are exact
      {R"({"cleaned":null})", nullptr},
      {R"({"cleaned":[]})", nullptr},
      {R"({"cleaned":"x"})", nullptr},
      {R"({"rawFallback":{}})", nullptr},
      {R"({"rawFallback":{"reason":null}})", nullptr},
      {R"({"rawFallback":{"reason":{"httpError":{}}}})", nullptr},
      {R"({"rawFallback":{"reason":{"httpError":{"_0":5}}}})", nullptr},
      {R"({"rawFallback":{"reason":{"guardTripped":{"_0":null}}}})", nullptr},
      {R"({"rawFallback":{"reason":{"timeout":null}}})", nullptr},
      {R"("cleaned")", nullptr},
      {R"(null)", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto d = CleanupProvenance::decode(json::parse(r.json));
    ASSERT_FALSE(d.ok());
    if (r.exactError) {
      EXPECT_EQ(std::string(d.error().what()), r.exactError);
    }
  }
}

TEST(TranscriptRecord, ProvenanceIgnoresKeysThatNameNoCaseAndPayloadContent) {
  auto a = CleanupProvenance::decode(json::parse(R"({"cleaned":{"junk":1},"comment":"x"})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), CleanupProvenance::cleaned());
  auto b = CleanupProvenance::decode(
      json::parse(R"({"rawFallback":{"reason":{"httpError":{"_0":"401","x":2},"y":{}}}})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), CleanupProvenance::rawFallback(FallbackReason::httpError("401")));
  EXPECT_NE(b.value(), CleanupProvenance::rawFallback(FallbackReason::guardTripped("401")));
}

TEST(TranscriptRecord, RecordLineMatchesTheDocumentedShapeAndRoundTrips) {
  const auto r = sampleRecord();
  const std::string line = r.toJsonLine();
  EXPECT_EQ(
      line,
      R"({"id":"5B1E2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D","date":"2025-03-01T09:30:12Z","raw":"嗯 我们明天开会",)"
      R"("final":"我们明天开会。","provenance":{"cleaned":{}},"appBundleID":"com.microsoft.VSCode","audioSeconds":2,)"
      R"("asrProviderID":"qwen3-asr-flash","timings":{"recordMS":2000,"asrMS":480,"llmMS":650,"injectMS":310}})");
  auto back = TranscriptRecord::decodeLine(line);
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ(back.value(), r);
}

TEST(TranscriptRecord, OptionalFieldsAreOmittedAndReadBackAbsent) {
  auto r = sampleRecord();
  r.appBundleID.reset();
  r.timings.llmMS.reset();
  r.audioSeconds = 1.5;
  r.final = "";
  r.provenance = CleanupProvenance::rawFallback(FallbackReason::guardTripped("lengthRatio"));
  const std::string line = r.toJsonLine();
  EXPECT_EQ(line.find("appBundleID"), std::string::npos);
  EXPECT_EQ(line.find("llmMS"), std::string::npos);
  EXPECT_NE(line.find(R"("audioSeconds":1.5)"), std::string::npos);
  auto back = TranscriptRecord::decodeLine(line);
  ASSERT_TRUE(back.ok()) << back.error().what();
  EXPECT_EQ(back.value(), r);
  EXPECT_EQ(back.value().timings.totalMS(), 2000 + 480 + 310);

  // null counts as absent for the two optional keys.
  auto j = r.toJson();
  j["appBundleID"] = nullptr;
  j["timings"]["llmMS"] = nullptr;
  auto n = TranscriptRecord::decode(j);
  ASSERT_TRUE(n.ok()) << n.error().what();
  EXPECT_EQ(n.value(), r);
}

TEST(TranscriptRecord, LinesNeverContainLineBreaksAndSurviveBadBytes) {
  auto r = sampleRecord();
  r.raw = "第一行\n第二行\r\n\u2028end";
  r.final = std::string("bad\xff");
  const std::string line = r.toJsonLine();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  auto back = TranscriptRecord::decodeLine(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().raw, r.raw);
  EXPECT_EQ(back.value().final, "bad\xEF\xBF\xBD");
}

TEST(TranscriptRecord, DatesAreWrittenInWholeSeconds) {
  auto r = sampleRecord();
  r.date += 999ms;
  const std::string line = r.toJsonLine();
  EXPECT_NE(line.find(R"("date":"2025-03-01T09:30:12Z")"), std::string::npos);
  auto back = TranscriptRecord::decodeLine(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().date, sampleRecord().date);
}

TEST(TranscriptRecord, MalformedRecordsFailWholly) {
  const auto good = sampleRecord().toJson();
  struct Row {
    const char* what;
    std::function<void(json::Json&)> spoil;
  };
  const Row rows[] = {
      {"missing id", [](json::Json& j) { j.erase("id"); }},
      {"lower-case id is fine, braces are not",
       [](json::Json& j) { j["id"] = "{5B1E2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D}"; }},
      {"id without hyphens", [](json::Json& j) { j["id"] = "5B1E2C3D4E5F4A7B8C9D0E1F2A3B4C5D"; }},
      {"fractional date", [](json::Json& j) { j["date"] = "2025-03-01T09:30:12.250Z"; }},
      {"date with offset", [](json::Json& j) { j["date"] = "2025-03-01T09:30:12+08:00"; }},
      {"numeric date", [](json::Json& j) { j["date"] = 762514212; }},
      {"date past the clock's range", [](json::Json& j) { j["date"] = "9999-12-31T23:59:59Z"; }},
      {"date before the clock's range", [](json::Json& j) { j["date"] = "0001-01-01T00:00:00Z"; }},
      {"raw null", [](json::Json& j) { j["raw"] = nullptr; }},
      {"final missing", [](json::Json& j) { j.erase("final"); }},
      {"provenance missing", [](json::Json& j) { j.erase("provenance"); }},
      {"provenance two keys",
       [](json::Json& j) { j["provenance"] = json::parse(R"({"cleaned":{},"noop":{}})"); }},
      {"appBundleID number", [](json::Json& j) { j["appBundleID"] = 3; }},
      {"audioSeconds string", [](json::Json& j) { j["audioSeconds"] = "2"; }},
      {"asrProviderID missing", [](json::Json& j) { j.erase("asrProviderID"); }},
      {"timings missing", [](json::Json& j) { j.erase("timings"); }},
      {"timings fraction", [](json::Json& j) { j["timings"]["asrMS"] = 480.5; }},
      {"timings llm fraction", [](json::Json& j) { j["timings"]["llmMS"] = 0.5; }},
      {"timings huge unsigned",
       [](json::Json& j) { j["timings"]["recordMS"] = std::numeric_limits<std::uint64_t>::max(); }},
      {"timings missing injectMS", [](json::Json& j) { j["timings"].erase("injectMS"); }},
      {"not an object", [](json::Json& j) { j = json::Json::array(); }},
  };
  for (const auto& r : rows) {
    json::Json j = good;
    r.spoil(j);
    EXPECT_FALSE(TranscriptRecord::decode(j).ok()) << r.what;
  }
  EXPECT_FALSE(TranscriptRecord::decodeLine("{\"id\":").ok());
  EXPECT_FALSE(TranscriptRecord::decodeLine("").ok());

  // Accepted variations.
  json::Json lower = good;
  lower["id"] = "5b1e2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d";
  lower["unknown"] = {1, 2};
  lower["timings"]["recordMS"] = 2000.0;
  auto ok = TranscriptRecord::decode(lower);
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(ok.value(), sampleRecord());
  EXPECT_NE(ok.value().toJsonLine().find("5B1E2C3D-4E5F"), std::string::npos);
}

TEST(TranscriptRecord, TotalSaturatesInsteadOfOverflowing) {
  EXPECT_EQ((StageTimings{1, 2, std::nullopt, 3}).totalMS(), 6);
  EXPECT_EQ((StageTimings{1, 2, 4, 3}).totalMS(), 10);
  EXPECT_EQ((StageTimings{kMax, 1, 1, 1}).totalMS(), kMax);
  EXPECT_EQ((StageTimings{kMax, kMax, kMax, kMax}).totalMS(), kMax);
  EXPECT_EQ((StageTimings{kMin, -1, std::nullopt, 0}).totalMS(), kMin);
  // Read from a file: huge values still give a total.
  auto t = StageTimings::decode(
      json::parse(R"({"recordMS":9223372036854775807,"asrMS":9223372036854775807,"injectMS":5})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().totalMS(), kMax);
}

TEST(UsageTally, AddAndCost) {
  UsageTally u;
  EXPECT_EQ(u, UsageTally{});
  EXPECT_DOUBLE_EQ(u.estimatedCostYuan(), 0.0);
  u.add(60, 4000, 1000);
  u.add(40, 6000, 1000);
  EXPECT_DOUBLE_EQ(u.totalAudioSeconds, 100);
  EXPECT_EQ(u.totalLLMInputTokens, 10000);
  EXPECT_EQ(u.totalLLMOutputTokens, 2000);
  EXPECT_EQ(u.dictationCount, 2);
  EXPECT_NEAR(u.estimatedCostYuan(), 0.035, 1e-12);
}

TEST(UsageTally, AddSaturatesAtTheLimits) {
  UsageTally u{1, kMax - 1, kMax, kMax};
  u.add(1, 10, 10);
  EXPECT_EQ(u.totalLLMInputTokens, kMax);
  EXPECT_EQ(u.totalLLMOutputTokens, kMax);
  EXPECT_EQ(u.dictationCount, kMax);
  UsageTally n{0, kMin, 0, 0};
  n.add(0, -5, 0);
  EXPECT_EQ(n.totalLLMInputTokens, kMin);
}

TEST(UsageTally, CodecIsCompactAndStrict) {
  UsageTally u{12.5, 700, 30, 3};
  const std::string text = json::dump(u.toJson());
  EXPECT_EQ(
      text,
      R"({"totalAudioSeconds":12.5,"totalLLMInputTokens":700,"totalLLMOutputTokens":30,"dictationCount":3})");
  auto back = UsageTally::decode(json::parse(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), u);
  EXPECT_EQ(json::dump(UsageTally{}.toJson()),
            R"({"totalAudioSeconds":0,"totalLLMInputTokens":0,"totalLLMOutputTokens":0,"dictationCount":0})");

  for (
      const char* bad :
      {R"({"totalAudioSeconds":1,"totalLLMInputTokens":1,"totalLLMOutputTokens":1})",
       R"({"totalAudioSeconds":1,"totalLLMInputTokens":1,"totalLLMOutputTokens":1,"dictationCount":1.5})",
       R"({"totalAudioSeconds":"1","totalLLMInputTokens":1,"totalLLMOutputTokens":1,"dictationCount":1})",
       R"({"totalAudioSeconds":1,"totalLLMInputTokens":null,"totalLLMOutputTokens":1,"dictationCount":1})",
       R"({"totalAudioSeconds":1,"totalLLMInputTokens":1,"totalLLMOutputTokens":true,"dictationCount":1})",
       R"({"totalAudioSeconds":1,"totalLLMInputTokens":18446744073709551615,"totalLLMOutputTokens":1,"dictationCount":1})",
       R"([])"}) {
    EXPECT_FALSE(UsageTally::decode(json::parse(bad)).ok()) << bad;
  }
}
