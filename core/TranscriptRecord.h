#pragma once
// What happened to each dictation (one history line) and what the user has consumed.
//
// Codecs follow the DictionaryRecords convention: `toJson()` writes keys in field
// order, `fromJson()` throws json::JsonDecodeError, `decode()` never throws.
// Enumerations with payloads are one-key objects: {"cleaned":{}},
// {"rawFallback":{"reason":{"httpError":{"_0":"429"}}}}.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "core/JsonCodec.h"
#include "core/Uuid.h"
#include "core/VariantCase.h"

namespace tovrin {

// Why the raw transcript was used instead of the model's reply.
struct FallbackReason {
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  // "429", "401", "model_not_found", a service error code, an HTTP status in digits,
  // or an error description.
  struct HttpError {
    std::string text;
    bool operator==(const HttpError&) const = default;
  };
  // "emptyOutput", "lengthRatio", "tooShort" or "substringEcho".
  struct GuardTripped {
    std::string text;
    bool operator==(const GuardTripped&) const = default;
  };
  struct CircuitOpen {
    bool operator==(const CircuitOpen&) const = default;
  };
  struct SnippetTokenMismatch {
    bool operator==(const SnippetTokenMismatch&) const = default;
  };
  using Case = std::variant<Timeout, HttpError, GuardTripped, CircuitOpen, SnippetTokenMismatch>;
  Case value;

  static FallbackReason timeout() { return {Timeout{}}; }
  static FallbackReason httpError(std::string text) { return {HttpError{std::move(text)}}; }
  static FallbackReason guardTripped(std::string text) { return {GuardTripped{std::move(text)}}; }
  static FallbackReason circuitOpen() { return {CircuitOpen{}}; }
  static FallbackReason snippetTokenMismatch() { return {SnippetTokenMismatch{}}; }

  TOVRIN_VARIANT_CASE_ACCESS

  std::string_view caseName() const;  // "timeout", "httpError", …
  bool operator==(const FallbackReason&) const = default;

  json::Json toJson() const;
  static FallbackReason fromJson(const json::Json& j);
  static json::Decoded<FallbackReason> decode(const json::Json& j);
};

// How the final text of a dictation came about.
struct CleanupProvenance {
  struct Cleaned {
    bool operator==(const Cleaned&) const = default;
  };
  struct SkippedHeuristic {
    bool operator==(const SkippedHeuristic&) const = default;
  };
  struct SkippedAppRule {
    bool operator==(const SkippedAppRule&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct RawFallback {
    FallbackReason reason;
    bool operator==(const RawFallback&) const = default;
  };
  struct Noop {
    bool operator==(const Noop&) const = default;
  };
  using Case = std::variant<Cleaned, SkippedHeuristic, SkippedAppRule, Disabled, RawFallback, Noop>;
  Case value;

  static CleanupProvenance cleaned() { return {Cleaned{}}; }
  static CleanupProvenance skippedHeuristic() { return {SkippedHeuristic{}}; }
  static CleanupProvenance skippedAppRule() { return {SkippedAppRule{}}; }
  static CleanupProvenance disabled() { return {Disabled{}}; }
  static CleanupProvenance rawFallback(FallbackReason reason) { return {RawFallback{std::move(reason)}}; }
  static CleanupProvenance noop() { return {Noop{}}; }

  TOVRIN_VARIANT_CASE_ACCESS
  // The reason when this is a raw fallback.
  const FallbackReason* fallbackReason() const;

  std::string_view caseName() const;  // "cleaned", "rawFallback", …
  bool operator==(const CleanupProvenance&) const = default;

  json::Json toJson() const;
  static CleanupProvenance fromJson(const json::Json& j);
  static json::Decoded<CleanupProvenance> decode(const json::Json& j);
};

// Stage durations of one dictation in whole milliseconds.
struct StageTimings {
  std::int64_t recordMS = 0;
  std::int64_t asrMS = 0;
  std::optional<std::int64_t> llmMS;  // absent when the model was not called
  std::int64_t injectMS = 0;

  // recordMS + asrMS + (llmMS or 0) + injectMS. Saturates at the int64 limits:
  // the values may come from a hand-edited history file.
  std::int64_t totalMS() const;

  bool operator==(const StageTimings&) const = default;

  json::Json toJson() const;
  static StageTimings fromJson(const json::Json& j);
  static json::Decoded<StageTimings> decode(const json::Json& j);
};

// One dictation: one line of the history file.
struct TranscriptRecord {
  Uuid id;
  std::chrono::system_clock::time_point date;  // stored in whole seconds (truncated on write)
  std::string raw;
  std::string final;
  CleanupProvenance provenance = CleanupProvenance::cleaned();
  std::optional<std::string> appBundleID;
  double audioSeconds = 0;
  std::string asrProviderID;
  StageTimings timings;

  bool operator==(const TranscriptRecord&) const = default;

  json::Json toJson() const;
  static TranscriptRecord fromJson(const json::Json& j);
  static json::Decoded<TranscriptRecord> decode(const json::Json& j);

  // One compact line without a line break (invalid UTF-8 replaced).
  std::string toJsonLine() const;
  // Parses and decodes one line; never throws.
  static json::Decoded<TranscriptRecord> decodeLine(std::string_view line);
};

// Running totals since the usage file was created.
struct UsageTally {
  double totalAudioSeconds = 0;
  std::int64_t totalLLMInputTokens = 0;
  std::int64_t totalLLMOutputTokens = 0;
  std::int64_t dictationCount = 0;

  // Adds one recorded dictation. Integer totals saturate instead of overflowing:
  // the totals may come from a hand-edited usage file.
  void add(double audioSeconds, std::int64_t llmIn, std::int64_t llmOut);
  // Adds the tokens of a model call to the dictation already counted.
  void addTokens(std::int64_t llmIn, std::int64_t llmOut);

  // Estimated cost in yuan: audio at 0.00022/s, input at 0.0005 and output at
  // 0.004 per thousand tokens.
  double estimatedCostYuan() const;

  bool operator==(const UsageTally&) const = default;

  json::Json toJson() const;
  static UsageTally fromJson(const json::Json& j);
  static json::Decoded<UsageTally> decode(const json::Json& j);
};

std::ostream& operator<<(std::ostream& os, const FallbackReason& r);
std::ostream& operator<<(std::ostream& os, const CleanupProvenance& p);
std::ostream& operator<<(std::ostream& os, const StageTimings& t);
std::ostream& operator<<(std::ostream& os, const TranscriptRecord& r);
std::ostream& operator<<(std::ostream& os, const UsageTally& u);

}  // namespace tovrin
