#pragma once
// Decides, before any model request, whether a raw transcript is short and free of
// fillers, self-corrections and spoken punctuation, so that cleanup may skip the
// model. It errs toward calling the model.
#include <array>
#include <string_view>

namespace tovrin {

struct CleanEnough {
  // Searched in this order, each entry exactly as written (the spaces around the
  // short English fillers are part of the entry: they match whole words only).
  static constexpr std::array<std::string_view, 8> spokenPunctuation{
      "句号", "逗号", "问号", "换行", "另起一段", "period", "comma", "new line"};
  static constexpr std::array<std::string_view, 10> fillers{
      "嗯", "呃", "啊", "那个", "就是", "然后", " um ", " uh ", " er ", "you know"};
  static constexpr std::array<std::string_view, 5> selfCorrections{
      "不对", "不是", "no wait", "我是说", "应该是"};

  // Clean enough only below this many units (Han scalars, or words).
  static constexpr int lengthLimit = 16;

  static bool isCleanEnough(std::string_view text);
};

}  // namespace tovrin
