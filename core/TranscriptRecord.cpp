#include "core/TranscriptRecord.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tovrin {

using json::Json;

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

Json payload(std::string_view key, Json value) {
  Json p = Json::object();
  p[std::string(key)] = std::move(value);
  return p;
}

template <typename Variant>
std::string_view nameAt(const Variant& v, std::initializer_list<std::string_view> names) {
  return *(names.begin() + v.index());
}

}  // namespace

// ---- FallbackReason

std::string_view FallbackReason::caseName() const {
  return nameAt(value, {"timeout", "httpError", "guardTripped", "circuitOpen", "snippetTokenMismatch"});
}

Json FallbackReason::toJson() const {
  if (const auto* h = as<HttpError>()) return json::taggedCase(caseName(), payload("_0", h->text));
  if (const auto* g = as<GuardTripped>()) return json::taggedCase(caseName(), payload("_0", g->text));
  return json::taggedCase(caseName(), Json::object());
}

FallbackReason FallbackReason::fromJson(const Json& j) {
  const auto [name, body] = json::readTaggedCase(
      j, {"timeout", "httpError", "guardTripped", "circuitOpen", "snippetTokenMismatch"});
  if (name == "timeout") return timeout();
  if (name == "httpError") return httpError(json::readString(*body, "_0"));
  if (name == "guardTripped") return guardTripped(json::readString(*body, "_0"));
  if (name == "circuitOpen") return circuitOpen();
  return snippetTokenMismatch();
}

json::Decoded<FallbackReason> FallbackReason::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- CleanupProvenance

std::string_view CleanupProvenance::caseName() const {
  return nameAt(value, {"cleaned", "skippedHeuristic", "skippedAppRule", "disabled", "rawFallback", "noop"});
}

const FallbackReason* CleanupProvenance::fallbackReason() const {
  const auto* r = as<RawFallback>();
  return r ? &r->reason : nullptr;
}

Json CleanupProvenance::toJson() const {
  if (const auto* r = as<RawFallback>())
    return json::taggedCase(caseName(), payload("reason", r->reason.toJson()));
  return json::taggedCase(caseName(), Json::object());
}

CleanupProvenance CleanupProvenance::fromJson(const Json& j) {
  const auto [name, body] = json::readTaggedCase(
      j, {"cleaned", "skippedHeuristic", "skippedAppRule", "disabled", "rawFallback", "noop"});
  if (name == "cleaned") return cleaned();
  if (name == "skippedHeuristic") return skippedHeuristic();
  if (name == "skippedAppRule") return skippedAppRule();
  if (name == "disabled") return disabled();
  if (name == "rawFallback") return rawFallback(FallbackReason::fromJson(json::requireKey(*body, "reason")));
  return noop();
}

json::Decoded<CleanupProvenance> CleanupProvenance::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- StageTimings

std::int64_t StageTimings::totalMS() const {
  std::int64_t total = saturatingAdd(recordMS, asrMS);
  total = saturatingAdd(total, llmMS.value_or(0));
  return saturatingAdd(total, injectMS);
}

Json StageTimings::toJson() const {
  Json j = Json::object();
  j["recordMS"] = recordMS;
  j["asrMS"] = asrMS;
  if (llmMS) j["llmMS"] = *llmMS;
  j["injectMS"] = injectMS;
  return j;
}

StageTimings StageTimings::fromJson(const Json& j) {
  json::requireObject(j, "timings");
  StageTimings t;
  t.recordMS = json::readInt(j, "recordMS");
  t.asrMS = json::readInt(j, "asrMS");
  t.llmMS = json::readOptInt(j, "llmMS");
  t.injectMS = json::readInt(j, "injectMS");
  return t;
}

json::Decoded<StageTimings> StageTimings::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- TranscriptRecord

Json TranscriptRecord::toJson() const {
  Json j = Json::object();
  j["id"] = id.toString();
  j["date"] = json::formatDate(std::chrono::floor<std::chrono::seconds>(date));
  j["raw"] = raw;
  j["final"] = final;
  j["provenance"] = provenance.toJson();
  if (appBundleID) j["appBundleID"] = *appBundleID;
  j["audioSeconds"] = json::numberValue(audioSeconds);
  j["asrProviderID"] = asrProviderID;
  j["timings"] = timings.toJson();
  return j;
}

TranscriptRecord TranscriptRecord::fromJson(const Json& j) {
  json::requireObject(j, "record");
  TranscriptRecord r;
  r.id = json::readUuid(j, "id");
  // The in-memory clock counts nanoseconds (years 1678 to 2262): a date outside that,
  // from a hand-edited line, would wrap around silently instead of failing the line.
  const json::Seconds date = json::readDate(j, "date");
  using Clock = std::chrono::system_clock;
  if (date < std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) ||
      date > std::chrono::floor<std::chrono::seconds>(Clock::time_point::max()))
    throw json::JsonDecodeError("\"date\": outside the representable range");
  r.date = date;
  r.raw = json::readString(j, "raw");
  r.final = json::readString(j, "final");
  r.provenance = CleanupProvenance::fromJson(json::requireKey(j, "provenance"));
  r.appBundleID = json::readOptString(j, "appBundleID");
  r.audioSeconds = json::readDouble(j, "audioSeconds");
  r.asrProviderID = json::readString(j, "asrProviderID");
  r.timings = StageTimings::fromJson(json::requireKey(j, "timings"));
  return r;
}

json::Decoded<TranscriptRecord> TranscriptRecord::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

std::string TranscriptRecord::toJsonLine() const { return json::dump(toJson()); }

json::Decoded<TranscriptRecord> TranscriptRecord::decodeLine(std::string_view line) {
  return json::decodeGuarded([&] { return fromJson(json::parse(line)); });
}

// ---- UsageTally

void UsageTally::add(double audioSeconds, std::int64_t llmIn, std::int64_t llmOut) {
  totalAudioSeconds += audioSeconds;
  totalLLMInputTokens = saturatingAdd(totalLLMInputTokens, llmIn);
  totalLLMOutputTokens = saturatingAdd(totalLLMOutputTokens, llmOut);
  dictationCount = saturatingAdd(dictationCount, 1);
}

void UsageTally::addTokens(std::int64_t llmIn, std::int64_t llmOut) {
  totalLLMInputTokens = saturatingAdd(totalLLMInputTokens, llmIn);
  totalLLMOutputTokens = saturatingAdd(totalLLMOutputTokens, llmOut);
}

double UsageTally::estimatedCostYuan() const {
  return totalAudioSeconds * 0.00022 + (static_cast<double>(totalLLMInputTokens) / 1000.0) * 0.0005 +
         (static_cast<double>(totalLLMOutputTokens) / 1000.0) * 0.004;
}

Json UsageTally::toJson() const {
  Json j = Json::object();
  j["totalAudioSeconds"] = json::numberValue(totalAudioSeconds);
  j["totalLLMInputTokens"] = totalLLMInputTokens;
  j["totalLLMOutputTokens"] = totalLLMOutputTokens;
  j["dictationCount"] = dictationCount;
  return j;
}

UsageTally UsageTally::fromJson(const Json& j) {
  json::requireObject(j, "usage");
  UsageTally u;
  u.totalAudioSeconds = json::readDouble(j, "totalAudioSeconds");
  u.totalLLMInputTokens = json::readInt(j, "totalLLMInputTokens");
  u.totalLLMOutputTokens = json::readInt(j, "totalLLMOutputTokens");
  u.dictationCount = json::readInt(j, "dictationCount");
  return u;
}

json::Decoded<UsageTally> UsageTally::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- Printers (test messages and logs)

std::ostream& operator<<(std::ostream& os, const FallbackReason& r) {
  os << r.caseName();
  if (const auto* h = r.as<FallbackReason::HttpError>()) os << "(" << h->text << ")";
  if (const auto* g = r.as<FallbackReason::GuardTripped>()) os << "(" << g->text << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const CleanupProvenance& p) {
  os << p.caseName();
  if (const auto* r = p.fallbackReason()) os << "(reason: " << *r << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const StageTimings& t) { return os << json::dump(t.toJson()); }
std::ostream& operator<<(std::ostream& os, const TranscriptRecord& r) { return os << r.toJsonLine(); }
std::ostream& operator<<(std::ostream& os, const UsageTally& u) { return os << json::dump(u.toJson()); }

}  // namespace tovrin
