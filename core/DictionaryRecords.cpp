/*
 * Implements the JSON forms declared for the four dictionary records. Each toJson builds an object
 * key by key, and each fromJson first requires an object, then reads every key with a required
 * reader, so the first missing, null or mistyped key throws a JsonDecodeError naming that key.
 * Each decode runs its fromJson through json::decodeGuarded.
 */
#include "core/DictionaryRecords.h"

#include <nlohmann/json.hpp>

#include "core/RecordFields.h"

namespace tovrin {

using json::Json;

// ---- DictionaryEntry

Json DictionaryEntry::toJson() const {
  Json j = Json::object();
  // The id is written as text and read back by readUuid, which rejects any string that does not
  // parse as a UUID.
  j["id"] = id.toString();
  j["canonical"] = canonical;
  j["aliases"] = fields::stringArray(aliases);
  j["pinned"] = pinned;
  j["autoLearned"] = autoLearned;
  j["hitCount"] = hitCount;
  return j;
}

DictionaryEntry DictionaryEntry::fromJson(const Json& j) {
  json::requireObject(j, "DictionaryEntry");
  DictionaryEntry e;
  e.id = json::readUuid(j, "id");
  e.canonical = json::readString(j, "canonical");
  e.aliases = json::readStringArray(j, "aliases");
  e.pinned = json::readBool(j, "pinned");
  e.autoLearned = json::readBool(j, "autoLearned");
  // readInt also accepts a whole float such as 3.0, and rejects 3.5 or values beyond the signed
  // 64-bit range.
  e.hitCount = json::readInt(j, "hitCount");
  return e;
}

json::Decoded<DictionaryEntry> DictionaryEntry::decode(const Json& j) {
  // The lambda captures `j` by reference; that is sound only because decodeGuarded runs it before
  // returning.
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- ReplacementRule

Json ReplacementRule::toJson() const {
  Json j = Json::object();
  j["id"] = id.toString();
  j["from"] = from;
  j["to"] = to;
  j["enabled"] = enabled;
  return j;
}

ReplacementRule ReplacementRule::fromJson(const Json& j) {
  json::requireObject(j, "ReplacementRule");
  ReplacementRule r;
  r.id = json::readUuid(j, "id");
  r.from = json::readString(j, "from");
  r.to = json::readString(j, "to");
  r.enabled = json::readBool(j, "enabled");
  return r;
}

json::Decoded<ReplacementRule> ReplacementRule::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- Snippet

Json Snippet::toJson() const {
  Json j = Json::object();
  // Unlike the other records, a snippet id is plain text, so any string round-trips without UUID
  // checking.
  j["id"] = id;
  j["trigger"] = trigger;
  j["body"] = body;
  j["requireConfirm"] = requireConfirm;
  j["enabled"] = enabled;
  return j;
}

Snippet Snippet::fromJson(const Json& j) {
  json::requireObject(j, "Snippet");
  Snippet s;
  s.id = json::readString(j, "id");
  s.trigger = json::readString(j, "trigger");
  s.body = json::readString(j, "body");
  s.requireConfirm = json::readBool(j, "requireConfirm");
  s.enabled = json::readBool(j, "enabled");
  return s;
}

json::Decoded<Snippet> Snippet::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

// ---- LearnCandidate

std::string LearnCandidate::id() const { return from + "\u2192" + to; }

// Only from, to and count are written; id() is derived from them and never stored.
Json LearnCandidate::toJson() const {
  Json j = Json::object();
  j["from"] = from;
  j["to"] = to;
  j["count"] = count;
  return j;
}

LearnCandidate LearnCandidate::fromJson(const Json& j) {
  json::requireObject(j, "LearnCandidate");
  LearnCandidate c;
  c.from = json::readString(j, "from");
  c.to = json::readString(j, "to");
  // No lower bound is checked, so a count of zero or below is accepted as read.
  c.count = json::readInt(j, "count");
  return c;
}

json::Decoded<LearnCandidate> LearnCandidate::decode(const Json& j) {
  return json::decodeGuarded([&] { return fromJson(j); });
}

}  // namespace tovrin
