#pragma once
// The records of the user's dictionary ("dictionary.json"): hot words, plain
// replacements, snippets, and the word substitutions learnt from corrections.
//
// Each record has a checked JSON form: `toJson()` writes the keys in field order;
// `fromJson()` throws json::JsonDecodeError (for use inside a payload decoder that is
// run through json::decodeGuarded); `decode()` never throws.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/JsonCodec.h"
#include "core/Uuid.h"

namespace tovrin {

// A hot word with the mis-hearings that should become it.
struct DictionaryEntry {
  Uuid id;
  std::string canonical;
  std::vector<std::string> aliases;  // may be empty
  bool pinned = true;                // pinned terms enter the cleanup glossary first
  bool autoLearned = false;          // made by accepting a learnt correction
  std::int64_t hitCount = 0;         // carried in the file; nothing changes it

  bool operator==(const DictionaryEntry&) const = default;

  json::Json toJson() const;
  static DictionaryEntry fromJson(const json::Json& j);
  static json::Decoded<DictionaryEntry> decode(const json::Json& j);
};

// A plain from/to replacement, carried in the file and written back unchanged.
struct ReplacementRule {
  Uuid id;
  std::string from;
  std::string to;
  bool enabled = true;

  bool operator==(const ReplacementRule&) const = default;

  json::Json toJson() const;
  static ReplacementRule fromJson(const json::Json& j);
  static json::Decoded<ReplacementRule> decode(const json::Json& j);
};

// A spoken trigger replaced by a fixed body without passing through the language model.
struct Snippet {
  std::string id;  // any text ("snip_" + 8 characters when made by the snippets screen)
  std::string trigger;
  std::string body;
  bool requireConfirm = false;
  bool enabled = true;  // disabled snippets and empty triggers are never matched

  bool operator==(const Snippet&) const = default;

  json::Json toJson() const;
  static Snippet fromJson(const json::Json& j);
  static json::Decoded<Snippet> decode(const json::Json& j);
};

// A word substitution seen when the user corrected a past dictation: `from` as
// recognised, `to` as the user wrote it, `count` how often the pair was seen.
struct LearnCandidate {
  std::string from;
  std::string to;
  std::int64_t count = 1;

  // The candidate's identity: from + "→" + to.
  std::string id() const;

  bool operator==(const LearnCandidate&) const = default;

  json::Json toJson() const;
  static LearnCandidate fromJson(const json::Json& j);
  static json::Decoded<LearnCandidate> decode(const json::Json& j);
};

}  // namespace tovrin
