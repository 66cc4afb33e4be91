#pragma once
// How the language model should clean a dictation for the app it goes into: terse in a
// code editor, casual in chat, whole sentences in mail, not at all in a terminal.
//
// An app identifier is compared exactly (case-sensitive, no prefix or family matching),
// except that a terminal is recognised whatever its letter case (see TerminalApps).
// On Linux it is the class half of the window's WM_CLASS; the macOS bundle identifiers
// stay in the table so that the shipped rows and carried records keep their meaning.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

struct AppStyleRule {
  std::string bundleID;  // the app identifier
  std::string appName;   // shown on the app-rules screen; empty in a fallback rule
  std::string hint;      // the style instruction given to the language model
  bool skipLLM = false;  // inject without cleanup
  bool enabled = true;   // an override applies only when enabled

  bool operator==(const AppStyleRule&) const = default;
};

namespace AppStyleRules {

namespace Hints {
inline constexpr const char* code =
    "code editor \u2014 technical, terse; wrap code identifiers in backticks; no trailing period on short "
    "fragments";
inline constexpr const char* chat = "casual chat message; no greeting or sign-off";
inline constexpr const char* textMessage = "very casual text message; minimal punctuation";
inline constexpr const char* mail = "email prose \u2014 complete sentences, professional but warm";
inline constexpr const char* notes = "document/notes \u2014 keep dictated lists as lists; markdown allowed";
inline constexpr const char* terminal = "terminal \u2014 likely a command; no added trailing punctuation";
inline constexpr const char* aiPrompt =
    "prompt to an AI \u2014 preserve wording precisely; keep imperative form";
inline constexpr const char* general = "general writing \u2014 natural punctuation, neutral tone";
}  // namespace Hints

// The fixed table of known apps, built once. Its first 24 rows are the original table
// (macOS apps); Linux apps of the same families follow. The terminal rows are generated
// from TerminalApps, so every terminal the text injector knows skips cleanup and no
// other row does.
const std::vector<AppStyleRule>& builtin();

// The general-writing rule for an app nobody describes.
AppStyleRule fallback(std::string bundleID);

// The first enabled override with this identifier, else the first built-in row, else
// the terminal row of a terminal written in other letter case, else the fallback (with
// an empty identifier when there is none). Never fails.
AppStyleRule rule(const std::optional<std::string>& bundleID, const std::vector<AppStyleRule>& overrides);

}  // namespace AppStyleRules

}  // namespace tovrin
