#pragma once
// The values that travel between the coordinator and a speech-recognition session.
// The stored recognition configuration (ASRProviderConfig) lives with the other
// provider configurations in core/ProviderConfig.h; the asynchronous session and
// provider contracts are declared where they are awaited (the app's clients).
//
// Audio convention: raw 16 kHz mono signed 16-bit little-endian PCM, no header;
// one second is 32000 bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/VariantCase.h"

namespace tovrin {

inline constexpr std::uint32_t kPCMSampleRate = 16000;
inline constexpr std::uint32_t kPCMBytesPerSecond = 32000;

// One run of whole samples: a capture buffer while streaming, or a whole take.
struct PCMChunk {
  std::vector<std::uint8_t> pcm16k;

  bool operator==(const PCMChunk&) const = default;
};

// A running update: the whole transcript so far, never a difference.
struct ASRPartial {
  std::string text;
  bool isSentenceFinal = false;

  bool operator==(const ASRPartial&) const = default;
};

// The outcome of one session.
struct ASRResult {
  std::string text;  // may be empty
  double audioSeconds = 0;

  // Seconds of audio in `byteCount` bytes of the PCM above.
  static double audioSecondsFor(std::size_t byteCount) {
    return static_cast<double>(byteCount) / static_cast<double>(kPCMBytesPerSecond);
  }
  static ASRResult forAudio(std::string text, std::size_t byteCount) {
    return {std::move(text), audioSecondsFor(byteCount)};
  }

  // The longest text `audioSeconds` of speech can carry, in code points: 50 a second with
  // a floor of 300, several times the fastest speech in any language (about 8 Chinese
  // characters or 25 Latin letters with spaces a second). A longer text is no transcript.
  static constexpr std::size_t kMaxCodePointsPerSecond = 50;
  static constexpr std::size_t kMinCodePointBound = 300;
  static std::size_t codePointBoundFor(double audioSeconds);
  // True when `text` holds more code points than its audio can carry (counted only up
  // to the bound, so a huge text costs no more than a plausible one).
  static bool tooLongForAudio(std::string_view text, double audioSeconds);

  bool operator==(const ASRResult&) const = default;
};

// The options of one session.
struct ASRSessionConfig {
  std::vector<std::string> languageHints;  // a language is sent only when there is exactly one
  std::optional<std::string> contextText;  // biasing text (the hot-word glossary); absent when streaming
  bool enableITN = true;                   // inverse text normalisation

  bool operator==(const ASRSessionConfig&) const = default;
};

// What a provider offers. Descriptive only: nothing decides on it.
struct ASRCapabilities {
  std::int64_t rawValue = 0;

  static constexpr std::int64_t kStreamingPartials = 1;
  static constexpr std::int64_t kHotwordVocabulary = 2;
  static constexpr std::int64_t kContextBiasing = 4;
  static constexpr std::int64_t kInlineAudioUpload = 8;

  static constexpr ASRCapabilities streamingPartials() { return {kStreamingPartials}; }
  static constexpr ASRCapabilities hotwordVocabulary() { return {kHotwordVocabulary}; }
  static constexpr ASRCapabilities contextBiasing() { return {kContextBiasing}; }
  static constexpr ASRCapabilities inlineAudioUpload() { return {kInlineAudioUpload}; }

  constexpr bool contains(ASRCapabilities other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr ASRCapabilities operator|(ASRCapabilities o) const { return {rawValue | o.rawValue}; }
  constexpr ASRCapabilities operator&(ASRCapabilities o) const { return {rawValue & o.rawValue}; }
  constexpr ASRCapabilities& operator|=(ASRCapabilities o) {
    rawValue |= o.rawValue;
    return *this;
  }

  constexpr bool operator==(const ASRCapabilities&) const = default;
};

// The one error of every recognition operation; equal when the case and all
// payloads are equal.
struct ASRError {
  struct AccountIssue {
    std::string code;
    bool operator==(const AccountIssue&) const = default;
  };
  struct RateLimited {
    std::optional<double> retryAfter;  // seconds, when the service names a wait
    bool operator==(const RateLimited&) const = default;
  };
  struct AudioTooLong {
    std::int64_t limitSeconds = 0;
    bool operator==(const AudioTooLong&) const = default;
  };
  struct TaskFailed {
    std::string code;
    std::string message;
    bool operator==(const TaskFailed&) const = default;
  };
  struct Network {
    std::string description;
    bool operator==(const Network&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };

  using Case =
      std::variant<AccountIssue, RateLimited, AudioTooLong, TaskFailed, Network, Unauthorized, Timeout>;
  Case value;

  static ASRError accountIssue(std::string code) { return {AccountIssue{std::move(code)}}; }
  static ASRError rateLimited(std::optional<double> retryAfter) { return {RateLimited{retryAfter}}; }
  static ASRError audioTooLong(std::int64_t limitSeconds) { return {AudioTooLong{limitSeconds}}; }
  static ASRError taskFailed(std::string code, std::string message) {
    return {TaskFailed{std::move(code), std::move(message)}};
  }
  static ASRError network(std::string description) { return {Network{std::move(description)}}; }
  static ASRError unauthorized() { return {Unauthorized{}}; }
  static ASRError timeout() { return {Timeout{}}; }

  TOVRIN_VARIANT_CASE_ACCESS

  // A readable one-line description (for logs and test messages).
  std::string describe() const;

  bool operator==(const ASRError&) const = default;
};

// Carries an ASRError through code that propagates failures as exceptions (the
// app's coroutines). No other exception type may leave a session or provider.
struct ASRException : std::exception {
  explicit ASRException(ASRError e) : error(std::move(e)), text_(error.describe()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  ASRError error;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const ASRError& e);
std::ostream& operator<<(std::ostream& os, const ASRPartial& p);
std::ostream& operator<<(std::ostream& os, const ASRResult& r);

}  // namespace tovrin
