#pragma once
// What the pipeline tests dictate: a transcript that is not clean enough (it has
// fillers), so the language model is really asked, and the cleaned text the model
// answers; and snippets made in one line.
#include <string>

#include "core/DictionaryRecords.h"

namespace tovrin::test {

inline const std::string kSpoken = "嗯那个我们明天下午三点开会讨论一下预算的问题吧";
inline const std::string kCleaned = "我们明天下午三点开会讨论一下预算的问题吧。";

inline Snippet makeSnippet(std::string id, std::string trigger, std::string body, bool confirm = false) {
  Snippet s;
  s.id = std::move(id);
  s.trigger = std::move(trigger);
  s.body = std::move(body);
  s.requireConfirm = confirm;
  return s;
}

}  // namespace tovrin::test
