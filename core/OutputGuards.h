#pragma once
// Judges a cleanup model's reply against the raw transcript that was sent: tidies the
// reply (code fence, lead-in phrase), recognises the blank marker, rejects replies
// whose size or content is implausible, and flattens accepted text to one line for
// terminals. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin {

struct OutputGuards {
  enum class Reason { emptyOutput, lengthRatio, tooShort, substringEcho };

  // The raw value of a reason is its case name.
  static std::string_view rawValue(Reason r);
  static std::optional<Reason> reasonFromRawValue(std::string_view text);

  struct Accept {
    std::string text;
    bool operator==(const Accept&) const = default;
  };
  struct Fallback {
    std::string raw;  // the raw transcript exactly as given
    Reason reason;
    bool operator==(const Fallback&) const = default;
  };
  struct Blank {
    bool operator==(const Blank&) const = default;
  };
  using Verdict = std::variant<Accept, Fallback, Blank>;

  // The marker the cleanup prompt asks for when there is nothing to insert.
  static constexpr std::string_view blankMarker = "[[BLANK]]";

  // Trims, unwraps a code fence, removes one leading "here is the cleaned text:"-style phrase.
  static std::string sanitize(std::string_view reply);
  // The text without any white-space, line-break, punctuation or symbol scalar.
  static std::string core(std::string_view text);

  static Verdict evaluate(std::string_view raw, std::string_view llmOutput, bool targetIsTerminal);
};

}  // namespace tovrin
