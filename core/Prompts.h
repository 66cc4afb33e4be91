#pragma once
// The fixed texts that make a general chat model behave as a dictation cleaner and as
// a voice-driven text editor, and the builders of the user messages that carry one
// dictation. Everything here is fixed at build time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/LLMTypes.h"

namespace tovrin {

struct Prompts {
  // The cleanup system prompt: role, input format, rewrite rules, output. Ends with the
  // blank marker and no line feed.
  static const std::string_view autoEditSystem;
  // Thirteen user/assistant example exchanges (26 messages), built once.
  static const std::vector<ChatMessage>& autoEditFewShot();
  // The command-mode system prompt: eight lines, no trailing line feed.
  static const std::string_view commandSystem;

  // "<transcript>\n" + text + "\n</transcript>"; the text goes in unchanged.
  static std::string transcript(std::string_view text);

  // The glossary, context, previous and transcript blocks, in that order, joined by one
  // line feed. The first three appear only when they have content; the transcript
  // block is always there.
  static std::string autoEditUser(std::string_view transcriptText, const std::vector<std::string>& glossary,
                                  const std::optional<std::string>& contextHint,
                                  const std::optional<std::string>& previousText);

  // "<instruction>\n" + instruction + "\n</instruction>\n<text>\n" + selection + "\n</text>".
  static std::string commandUser(std::string_view instruction, std::string_view selection);
};

}  // namespace tovrin
